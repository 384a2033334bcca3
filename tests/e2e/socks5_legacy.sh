#!/usr/bin/env bash
# curl through nolt's SOCKS5 proxy in legacy mode (a relay connection per proxied connection):
# large blobs (20 MB; 4 MB in a sanitized build) with and without credentials, by name and by
# address, and the bypass, block and tunnel verdicts of split tunnelling. See
# socks5_curl.bash.
MODE=legacy VERDICTS=1 source "$(dirname "$0")/socks5_curl.bash"
