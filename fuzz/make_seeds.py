#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid inputs taken from the
tests and a few broken ones. Run from anywhere; it rewrites fuzz/*/corpus/*/seed-*
(regression inputs, named regression-*, are kept as they are)."""
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
TOKEN = "0123456789abcdef" * 4
URL = "http://127.0.0.1:4567/#token=" + TOKEN


def write(folder, name, seeds):
    path = HERE / folder / "corpus" / name
    path.mkdir(parents=True, exist_ok=True)
    for old in path.glob("seed-*"):
        old.unlink()
    for index, seed in enumerate(seeds):
        data = seed.encode("utf-8", "surrogateescape") if isinstance(seed, str) else seed
        (path / f"seed-{index:02d}").write_bytes(data)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# The page's calls: path, content type, body.
def call(command, body, content_type="application/json"):
    return f"{command}\n{content_type}\n{body}"


write("ipc", "ipc_call", [
    call("desktop_bootstrap_state", "{}"),
    call("desktop_app_ready", compact({"theme": "dark", "themePreference": "system", "uiZoom": 1.1, "smokeDomReady": True})),
    call("desktop_choose_existing_service", compact({"promptId": "p-1", "useExisting": True})),
    call("desktop_set_appearance", compact({"preference": "light", "resolved": "light", "uiZoom": 1})),
    call("desktop_set_shell_metrics", compact({"activeAgents": 2, "attentionCount": 4294967295, "attentionUrgent": False, "attentionFailures": 0})),
    call("desktop_set_shell_metrics", compact({"activeAgents": -1, "attentionCount": 1.5, "attentionUrgent": 0, "attentionFailures": 4294967296})),
    call("desktop_set_window_prefs", compact({"alwaysOnTop": None, "keepAwake": "always", "closeBehavior": "tray"})),
    call("desktop_send_notification", compact({"id": "n", "body": "完成", "projectId": "p", "conversationId": "c", "category": "done", "taskId": None})),
    call("desktop_ack_close", compact({"requestId": "r-1"})),
    call("desktop_respond_close", compact({"requestId": "r-1", "action": "quit", "remember": True})),
    call("desktop_set_drop_context", compact({"context": {"projectId": "p", "workspace": "/w", "canAttachFiles": True}})),
    call("desktop_set_drop_context", compact({"context": ["p", None, True]})),
    call("desktop_set_drop_context", compact({"context": ["p", "/w", True, 4]})),
    call("desktop_set_snap_maximize_rect", compact({"enabled": True, "rect": {"x": 0, "y": 0, "width": 10, "height": 20}, "viewportWidth": 800, "viewportHeight": 600, "scale": 2})),
    call("desktop_set_snap_maximize_rect", compact({"enabled": True, "rect": [0, 0, 10], "viewportWidth": 1, "viewportHeight": 1, "scale": 1})),
    call("desktop_set_snap_maximize_rect", compact({"enabled": False, "rect": {"x": 0, "y": 0, "width": 1, "height": 1, "z": 1}, "viewportWidth": 1, "viewportHeight": 1, "scale": 1})),
    call("kestrune_window_minimize", ""),
    call("kestrune_window_is_maximized", "null"),
    call("desktop_pick_directory", compact({"title": "选择目录"})),
    call("desktop_pick_executable", "[1,2]"),
    call("desktop_app_ready", '{"theme":"\xff\xfe","themePreference":1}'),
    call("desktop_ack_close", "\x00\x01\x02", "application/octet-stream"),
    call("desktop_ack_close", "not json at all"),
    call("desktop%5Fack%5Fclose", compact({"requestId": "r"})),
    call("desktop_ack_close%", "{}"),
    call("event:listen", compact({"event": "x"})),
    call("desktop_set_appearance", "[" * 600 + "]" * 600),
    call("desktop_set_appearance", '"' + "[" * 600 + '"'),
])

# The service's records: one letter, then the bytes.
STATUS = {"service_id": "svc-1", "project_id": "p", "workspace": "/w", "version": "0.2.12", "phase": "running", "projects": []}
STOPPING = dict(STATUS, phase="needs_attention", projects=[{"project_id": "b"}, {"project_id": "a"}, {"project_id": "a"}],
                shutdown={"command_id": "c", "projects": [
                    {"conversation_id": "c1", "error_code": "E", "project_id": "a", "closure": "confirmed", "paused": True},
                    {"conversation_id": "c2", "project_id": "a", "closure": "open", "paused": False}, 7]})
write("connection", "service_records", [
    "r" + compact({"url": URL, "service_id": "svc-1", "project_id": "demo-project", "workspace": "/w"}),
    "r" + compact([URL, "svc-1", "demo-project", "/w"]),
    "r" + '{"url":"http://127.0.0.1/#token=' + TOKEN + '","service_id":"a","service_id":"b","project_id":"p","workspace":"/w"}',
    "a" + compact({"schema_version": 1, "service_id": "svc-1", "project_id": "p", "workspace": "/w", "ready_file": "/s/web-ready.json"}),
    "a" + compact([1, "svc-1", "p", "/w", "/s/r.json"]),
    "s" + compact(STATUS),
    "s" + compact(STOPPING),
    "s" + compact(["svc-1", "p", "/w", "0.2.12", "ready_to_exit", [], {"command_id": "c"}]),
    "s" + '{"service_id":"svc-1","project_id":"p","workspace":"/w","version":"v","phase":"running","projects":[],"shutdown":' + "[" * 40 + "]" * 40 + "}",
    "s" + "\xef\xbb\xbf" + compact(STATUS),
    "b" + compact({"service_id": "svc-1", "schema_version": 1, "backend_version": "0.2.12", "capabilities": {"desktop_cors": True}}),
    "b" + compact({"service_id": "svc-1", "schema_version": 4294967296, "backend_version": "0.2.12"}),
    "u" + compact({"path": "/w/.kestrune/attachments/p/a.txt"}),
    "u" + '{"path":"a\\u0085b"}',
    "u" + '["/x"]',
    "j" + '{"a":{"a":1,"a":2},"b":[1.5e308,-0,1e400]}',
    "n" + compact(STOPPING["shutdown"]["projects"]),
    "x" + URL,
    "x" + "http://127.0.0.1:0/#token=" + TOKEN,
    "x" + "HTTP://127.0.0.1:65536/?q#token=",
    "x" + " http:127.0.0.1.:4567#token=" + TOKEN + "\x00",
    "x" + "http://017700000001:4567/./#token=" + TOKEN,
])

write("connection", "service_files", [
    "r" + compact({"url": URL, "service_id": "svc-1", "project_id": "demo-project", "workspace": "@WORKSPACE@"}),
    "r" + compact([URL, "svc-1", "demo-project", "@WORKSPACE@/"]),
    "r" + compact({"url": "http://127.0.0.1/#token=" + TOKEN, "service_id": "svc-2", "project_id": "demo-project", "workspace": "@WORKSPACE@"}),
    "r" + compact({"url": "http://localhost:4567/#token=" + TOKEN, "service_id": "svc-1", "project_id": "demo-project", "workspace": "@WORKSPACE@"}),
    "r" + compact({"url": URL, "service_id": "svc-1", "project_id": "other", "workspace": "@WORKSPACE@"}),
    "r" + "{",
    "j" + compact({"service_id": "svc-1", "event": "listening"}) + "\n" + compact({"service_id": "svc-1", "event": "listener_closed"}) + "\n",
    "j" + compact({"service_id": "svc-1", "event": "finish_accepted"}) + "\n" + '{"service_id":"svc-1","ev',
    "j" + compact({"service_id": "svc-2", "event": "listener_closed"}) + "\n\xff\n",
    "j" + "x" * 70000 + "\n" + compact({"service_id": "svc-1", "event": "listener_closed"}),
])

# The private-state files.
write("state", "state_files", [
    "c" + compact({"behavior": "tray"}),
    "c" + compact({"behavior": "quit", "behavior": "ask"}),
    "c" + '{"behavior":"ask","behavior":"quit"}',
    "c" + compact({"closeToTray": True}),
    "c" + compact({"closeToTray": False}),
    "c" + "[" * 20 + "]" * 20,
    "a" + compact({"appearance": {"preference": "dark", "resolved": "dark"}, "zoom": 1.25}),
    "a" + compact([["light", "light"], 3.0]),
    "a" + compact({"appearance": {"preference": "system", "resolved": "light"}, "zoom": 1e400 if False else 1e308}),
    "a" + '{"appearance":{"preference":"dark","resolved":"dark"},"zoom":NaN}',
    "w" + "0,0,1920,1080,1\n" + json.dumps({"x": 100, "y": 80, "width": 1280, "height": 800, "maximized": False, "scale_factor": 1.0}, indent=2),
    "w" + "0,0,1920,1080,1;1920,0,3840,2160,2\n" + json.dumps({"x": 2000, "y": 50, "width": 2560, "height": 1600, "maximized": True, "scale_factor": 2.0}, indent=2),
    "w" + "-2147483648,-2147483648,4294967295,4294967295,0.25\n" + compact([2147483647, -2147483648, 4294967295, 4294967295, True, 16]),
    "w" + "0,0,0,0,nan\n" + compact({"x": 1, "y": 1, "width": 1, "height": 1, "maximized": False, "scale_factor": None}),
    "w" + "\n" + compact({"x": 1, "y": 1, "width": 800, "height": 600, "maximized": False}),
])

# URLs: the URL, then the service's origin.
write("webview_policy", "urls", [
    "kestrune-app://localhost/index.html\n",
    "KESTRUNE-APP://LOCALHOST/\nhttp://127.0.0.1:4567",
    "kestrune-app://user@localhost/\n",
    "kestrune-app://localhost:80/\n",
    URL + "\nhttp://127.0.0.1:4567",
    "http://127.0.0.1/#token=" + TOKEN + "\nhttp://127.0.0.1",
    "https://example.com/docs?q=1#section\nhttp://127.0.0.1:4567",
    "https://example.com/#/login?Token=abc\n",
    "http://[::1]:8080/path\n",
    "http://user:pw@example.com/\n",
    "blob:https://example.com/uuid\n",
    "about:blank\n",
    "http://127.0.0.1:4567/page\nhttp://127.0.0.1:4567",
    "HTTP://EXAMPLE.com:80/\nhttp://example.com",
    "http://127.0.0.1:04567/#token=" + TOKEN + "\n",
    "http:/127.0.0.1/\n",
    "data:text/html,hi\n",
    # Forms of the loopback service address that the web's URL parser accepts.
    " http://127.1:4567#token=" + TOKEN[:32] + "\t" + TOKEN[32:] + "\x01\n",
    "HTTP:\\\\0x7f.1.:004567\\#token=" + TOKEN + "\n",
    "http://%31%32%37.0.0.1:80/a/../#token=" + TOKEN + "\n",
    "http://2130706433:4567/%2e#token=" + TOKEN + "\n",
    "http://@127.0.0.1:4567/#token=" + TOKEN + "\n",
    "http://[::ffff:127.0.0.1]:4567/#token=" + TOKEN + "\n",
])

write("launch_options", "launch_options", [
    b"d",
    b"d--smoke",
    b"d--smoke\x00--project\x00p",
    b"d--project\x00demo-project\x00--workspace\x00/ws\x00--private-state\x00/st\x00--agent-config-root\x00/agent",
    b"r--workspace\x00rel/ws",
    b"l--private-state\x00state-link",
    b"f",
    b"m--project\x00\xff\xfe",
    b"d--project\x00-bad",
    b"d--workspace\x00--project",
    b"d--workspace\x00a\x00--workspace\x00b",
    b"d--agent-config-root\x00/a/../b",
    b"d--private-state\x00file",
    b"d--private-state\x00dangling",
])

write("platform", "app_origin", [
    "kestrune-app://localhost/\ndefault-src 'self'; script-src 'self'",
    "kestrune-app://localhost/assets/app.js\ndefault-src 'self'",
    "kestrune-app://localhost/docs/\ndefault-src 'self' 'unsafe-inline'",
    "kestrune-app://localhost/settings\nSCRIPT-SRC 'none';;",
    "kestrune-app://localhost/brand/logo.png\n",
    "kestrune-app://localhost/%2e%2e/%2Findex.html?x#y\nimg-src *",
    "kestrune-app://localhost/route/deep/link\n ; ; script-src",
    "kestrune-app://localhost/%\n",
    "kestrune-app://localhost/%41ssets/app.css\n",
    "kestrune-app://evil/\n",
])

write("service", "service_request", [
    "hGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "hPOST /api/v1/service/shutdown HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
    "hGET / HTTP/1.1\r\nX: a\x00b\r\n\r\n",
    "hGET / HTTP/1.1\nHost: x\n\n",
    "s/",
    "s/assets/app.js",
    "s/../secret.txt",
    "s/escape.txt",
    "s/up/secret.txt",
    "s/inside.html",
    "s//assets/./app.js",
    "u/api/v1/projects/p/attachments?name=report%20final.pdf\n%PDF-1.7",
    "u/upload?name=a&name=b\nx",
    "u/upload?name=..%2F..%2Fetc%2Fpasswd\nx",
    "u/upload?name=" + "%E4%BD%A0" * 70 + ".txt\nx",
    "u/upload?name=a%0Ab\nx",
    "u/upload?name=%ZZ\nx",
    "tKESTRUNE_WEB_TEST_READY_DELAY_MS=100\nKESTRUNE_WEB_TEST_PHASE=stopping",
    "tKESTRUNE_WEB_TEST_BUILD_STATUS=abc-secret-value",
    "tKESTRUNE_WEB_TEST_UNKNOWN=1",
    "c--version",
    "c--workspace\x00/w\x00--private-state\x00/s\x00--project\x00p\x00--web-dir\x00/web\x00--port\x000\x00--ready-file\x00/s/r.json\x00--parent-stdin\x00--agent-config-root\x00/a",
    "c--workspace\x00/w\x00--private-state\x00/s\x00--project\x00p\x00--web-dir\x00/web\x00--port\x001\x00--ready-file\x00/s/r.json\x00--parent-stdin\x00--agent-config-root\x00/a",
    "tKESTRUNE_WEB_TEST_STATUS_JSON={}\nKESTRUNE_WEB_TEST_STATUS_PAD_BYTES=99999999999999999999\nKESTRUNE_WEB_TEST_EXIT_BEFORE_READY=3",
    "c--workspace\x00\xff",
])

# Whole connections to the stand-in service: "@TOKEN@" and "@SERVICE@" stand
# for the running service's token and id.
AUTH = "Authorization: Bearer @TOKEN@\r\n"
STATUS_PATH = "/api/v1/service"


def http(request_line, headers="", body=""):
    length = f"Content-Length: {len(body.encode('utf-8', 'surrogateescape'))}\r\n" if body else ""
    return f"{request_line}\r\nHost: 127.0.0.1\r\n{headers}{length}\r\n{body}"


SHUTDOWN = compact({"command_id": "cmd-1", "service_id": "@SERVICE@", "expected_version": "0.2.12", "project_ids": ["demo-project"]})
write("service", "service_http", [
    http("GET / HTTP/1.1"),
    http("GET /assets/app.js HTTP/1.1") + http("HEAD /index.html HTTP/1.1"),
    http("GET /escape.txt HTTP/1.1"),
    http("GET /%2e%2e/secret.txt HTTP/1.1"),
    http(f"GET {STATUS_PATH} HTTP/1.1", AUTH),
    http(f"GET {STATUS_PATH} HTTP/1.1", "Authorization: Bearer nope\r\n"),
    http(f"GET {STATUS_PATH}/build HTTP/1.1", AUTH + "Origin: kestrune-app://localhost\r\n"),
    http(f"OPTIONS {STATUS_PATH} HTTP/1.1", "Origin: kestrune-app://localhost\r\nAccess-Control-Request-Method: GET\r\n"),
    http(f"POST {STATUS_PATH}/shutdown HTTP/1.1", AUTH + "Content-Type: application/json\r\n", SHUTDOWN),
    http(f"POST {STATUS_PATH}/shutdown/cmd-1/finish HTTP/1.1", AUTH, compact({"service_id": "@SERVICE@", "acknowledge_unconfirmed": True})),
    http("POST /api/v1/projects/demo-project/attachments?name=report%20final.pdf HTTP/1.1", AUTH, "%PDF-1.7 body"),
    http("POST /api/v1/projects/demo-project/attachments?name=..%2Fx HTTP/1.1", AUTH, "x"),
    http("POST /api/v1/projects/demo-project/attachments?name=a.txt HTTP/1.1", AUTH + "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
    http("POST /api/v1/projects/demo-project/attachments?name=a.txt HTTP/1.1", AUTH + "Expect: 100-continue\r\n", "abc"),
    http("POST /api/v1/projects/demo-project/attachments?name=a.txt HTTP/1.1", AUTH + "Content-Encoding: gzip\r\n", "abc"),
    http(f"POST {STATUS_PATH}/shutdown HTTP/1.1", AUTH + "Content-Length: 99999999999999999999\r\n"),
    http(f"POST {STATUS_PATH}/shutdown HTTP/1.1", AUTH + "Content-Length: 5\r\nContent-Length: 7\r\n", "{}"),
    http("GET / HTTP/1.1", "Range: bytes=0-1,0-1,0-1\r\n"),
    http("DELETE / HTTP/1.1"),
    "GET / HTTP/1.1\nHost: x\n\n",
    "GET / HTTP/1.1\r\nHost: a\x00b\r\n\r\n",
    "GET /\xff HTTP/1.0\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n",
    "\r\n\r\n",
])
