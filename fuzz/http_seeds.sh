#!/usr/bin/env bash
# Writes the seed corpora of the http_request and phone_answer fuzz targets: messages as
# browsers and phones send them, of every framing, and a few near the limits, written in
# the targets' input form (fuzz/http_reading.h). Run from the repository root after
# changing the seeds; the files are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

# seed <target> <name> <variant 0|1> <piece index 0-7> <message, printf escapes> [start 1-3]
seed() {
  local dir=fuzz/corpus/$1
  mkdir -p "$dir"
  # shellcheck disable=SC2059
  { printf "\\x$(printf '%02x' $(($3 | $4 << 1 | ${6:-0} << 4)))"; printf "$5"; } >"$dir/$2"
}

host='Host: 127.0.0.1:47829\r\n'
shell=0
proxy=1
seed http_request shell_get $shell 7 "GET /api/state HTTP/1.1\r\n${host}X-Key: k\r\nOrigin: http://127.0.0.1:47829\r\n\r\n"
seed http_request shell_post_length $shell 2 "POST /api/connect HTTP/1.1\r\n${host}Content-Length: 20\r\n\r\n{\"ip\":\"100.1.2.3\"}\r\n"
seed http_request shell_chunked $shell 0 "POST /api/route HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n0;last\r\nX-Late: 1\r\n\r\n"
seed http_request shell_pipelined $shell 7 "GET / HTTP/1.1\r\n${host}\r\nGET /shell.js HTTP/1.1\r\n${host}Connection: close\r\n\r\n"
seed http_request shell_continue $shell 1 "POST /api/pin/reset HTTP/1.1\r\n${host}Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"
seed http_request shell_http10 $shell 3 "GET /index.html HTTP/1.0\r\n${host}\r\n"
# A field, an extension and a trailer field of 4 KiB each, by the input's repeat.
seed http_request shell_long_field $shell 4 "GET / HTTP/1.1\r\n${host}X-Long: v\xff\x0c\r\n\r\n"
seed http_request shell_long_extension $shell 5 "POST / HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n1;e\xff\x0c\r\na\r\n0\r\n\r\n"
seed http_request shell_long_trailer $shell 3 "POST / HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Late: v\xff\x0c\r\n\r\n"
# After one of the target's starts of a message (fuzz/http_request_fuzz.cpp).
seed http_request start_chunked $shell 2 "5;name=value\r\nhello\r\n0\r\nX-Late: 1\r\n\r\n" 1
seed http_request start_trailer_field $shell 7 "1\r\na\r\n0\r\nX-Late: v\xff\x0c\r\n\r\n" 1
seed http_request start_extension $shell 4 "1;e\xff\x0c\r\na\r\n0\r\n\r\n" 1
seed http_request start_length $shell 0 "hello" 2
seed http_request start_fields $shell 3 "X-Key: k\r\nOrigin: http://127.0.0.1:47829\r\n\r\n" 3
seed http_request start_proxy_trailer $proxy 6 "3\r\nabc\r\n0\r\nX-Late: v\xff\x0c\r\n\r\n" 1
seed http_request proxy_get $proxy 7 "GET / HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nCookie: pm_proxy_51234=s\r\n\r\n"
seed http_request proxy_chunked $proxy 2 "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nOrigin: http://127.0.0.1:51234\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nX-Late: 1\r\n\r\nGET /next HTTP/1.1\r\nHost: 127.0.0.1:51234\r\n\r\n"
seed http_request proxy_websocket $proxy 7 "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
seed http_request proxy_long_trailer $proxy 6 "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Late: b\r\nX-Late: v\xff\x0c\r\n\r\n"

get=0
head=1
seed phone_answer length $get 7 "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello"
seed phone_answer chunked $get 1 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Late: 1\r\n\r\n"
seed phone_answer early_hints $get 2 "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nsplit\r\n0\r\n\r\n"
seed phone_answer until_close $get 3 "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"
seed phone_answer head_length $head 7 "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"
seed phone_answer no_content $get 0 "HTTP/1.1 204 No Content\r\n\r\n"
seed phone_answer switching $get 7 "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x05hello"
seed phone_answer http10_chunked $get 4 "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
seed phone_answer long_extension $get 5 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e\xff\x0c\r\nhello\r\n0\r\n\r\n"
seed phone_answer start_chunked $get 1 "5;name=value\r\nhello\r\n0\r\nX-Late: 1\r\n\r\n" 1
seed phone_answer start_trailer_field $get 7 "5\r\nhello\r\n0\r\nX-Late: v\xff\x0c\r\n\r\n" 1
seed phone_answer start_extension $get 5 "5;e\xff\x0c\r\nhello\r\n0\r\n\r\n" 1
seed phone_answer start_fields $get 2 "Content-Length: 5\r\n\r\nhello" 2
seed phone_answer start_early_hints $get 0 "5\r\nsplit\r\n0\r\n\r\n" 3
seed phone_answer long_trailer $get 6 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Late: v\xff\x0c\r\n\r\n"
