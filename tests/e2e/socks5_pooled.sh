#!/usr/bin/env bash
# curl through nolt's SOCKS5 proxy in pooled mode (flows on a pool of tunnels): a large blob
# (20 MB; 4 MB in a sanitized build) by name with credentials, 1 MB blobs for the other ways
# in (a fresh pool puts the first flows on its first tunnel, so the big blob is fetched once
# to keep the test short). See socks5_curl.bash.
MODE=pooled OTHER_BLOB=small FOURTH_BLOB=small source "$(dirname "$0")/socks5_curl.bash"
