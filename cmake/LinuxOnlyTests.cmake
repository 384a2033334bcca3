# Tests that need a Linux facility, and so are left out of the Windows build: each entry
# says which. The Windows test binaries (NOLT_WINDOWS_TEST_DIRS) are built from the rest
# of their folders and run under Wine; these keep running in the Linux build. (Tests of
# the platform layer's Linux models sit in tests/platform/linux/ and need no entry.)
set(NOLT_LINUX_ONLY_TESTS
  # Compares with glibc's gmtime_r before 1970 and past 3000, which the Windows C library refuses.
  tests/common/time_clib_test.cpp
  # openssl s_server (a Linux program) as the peer, and the machine store's Linux model (SSL_CERT_FILE).
  tests/tls/tls_connect_linux_test.cpp
  # Start nolt-testserver, a Linux program, as a child process.
  tests/client/dns_proxy/dns_transport_test.cpp
  tests/client/mux/mux_e2e_test.cpp
  tests/client/mux/mux_handshake_metrics_test.cpp
  tests/client/mux/testserver_credit_grants_test.cpp
  tests/client/mux/testserver_mux_refusal_test.cpp
  tests/client/proxy/connectors_test.cpp
  tests/client/relay/stream_relay_test.cpp
  tests/client/transport/tunnel_connect_test.cpp
  tests/client/tun/tun_echo_test.cpp
  # Fork to run the program's entry and read its exit status.
  tests/client/main/entry_test.cpp
  # Count the C library's calls by interposing them (dlsym(RTLD_NEXT)).
  tests/client/transport/handshake_cost_test.cpp
  # Symbolic links, a FIFO and /dev/zero around the known-hosts file (mkfifo, symlink).
  tests/client/transport/known_hosts_links_test.cpp
  # Linux capabilities and file owners by uid (chown, geteuid), which the token and the
  # route-state file's owner checks are modelled on. (Wine cannot judge their Windows
  # half: every file reads as owned by the Wine user, with an access list made from its
  # mode bits, whatever owner or list it was given.) The file's form and the folder
  # repair's order of steps run on both targets (routes_state_form_test.cpp).
  tests/client/windows/sec_test.cpp
  tests/client/windows/routes_guard_test.cpp
  tests/client/windows/routes_state_test.cpp
  # The IP Helper's in-memory model behind the routing code; on Windows those calls would
  # change the machine's routes, and Wine exports none of them.
  tests/client/windows/routes_iphelper_test.cpp
  tests/client/windows/routes_verify_test.cpp
  # The service pipe's Linux model: a Unix socket and its peer's credentials.
  tests/client/windows/service_pipe_test.cpp
  # A Python script as the stand-in PowerShell, in a Windows folder named by NOLT_WINDOWS_DIR:
  # the known folders' and the process layer's Linux models.
  tests/client/windows/nrpt_run_test.cpp
  # The filtering engine's Linux model (a file the tests fill, count and judge packets
  # against): on Windows the engine is the system's, and Wine has none.
  tests/service/wfp_groups_test.cpp
  tests/service/kill_switch_test.cpp
  # The engine's model, and the registry's (a reboot is its folder of volatile keys removed).
  tests/service/boot_reboot_test.cpp
  # The Service Control Manager's stand-in, ScmModel, and the engine's model; nolt_service.exe
  # under Wine's own SCM is tests/e2e/wine_service.sh.
  tests/service/service_test.cpp
  # The adapter list's Linux model as the system's list.
  tests/service/adapter_list_read_test.cpp
  # A client run as another user (fork, setuid), refused by the pipe model's access check;
  # Wine does not enforce a pipe's access list.
  tests/service/pipe_access_test.cpp
)
