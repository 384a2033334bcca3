#!/usr/bin/env bash
# curl through nolt's SOCKS5 proxy in multiplex mode (flows on one shared tunnel): a large
# blob (20 MB; 4 MB in a sanitized build) by name with credentials, 1 MB blobs for the other
# ways in (one tunnel carries every flow, so the big blob is fetched once to keep the test
# short). See socks5_curl.bash.
MODE=multiplex OTHER_BLOB=small FOURTH_BLOB=small source "$(dirname "$0")/socks5_curl.bash"
