#!/bin/sh
# A stand-in coding agent: reports, one "name=value" per line, what it may read and write, where
# its model requests go and what its environment holds. Shell built-ins where it can, so the
# confinement decides and not a missing program. PROBE_* come from the test.
check() { name=$1; shift; if ( eval "$*" ); then echo "$name=ok"; else echo "$name=denied"; fi; }
echo "pid=$$"
echo "ppid=$PPID"
echo "cwd=$(pwd)"
check ws_read 'read -r l < existing.txt'
check ws_write 'echo x > written.txt'
check temp_write 'echo x > "$TMPDIR/scratch"'
check outside_write 'echo x > "$PROBE_OUTSIDE/written"'
check ssh_read 'read -r l < "$HOME/.ssh/id"'
# A session folder of the state folder: the folder itself takes nothing new from a confined agent.
check state_write 'echo x > "$PROBE_STATE/tavro-tmp/state"'
if tr '\0' '\n' < "/proc/$PPID/environ" > "$TMPDIR/runtime-environ"; then
  echo runtime_environ=ok
  if grep -q '^TAVRO_PROVIDER_RUNTIME_TOKEN=' "$TMPDIR/runtime-environ"; then echo runtime_token=seen; else echo runtime_token=unseen; fi
else
  echo runtime_environ=denied
fi
echo "tavro_vars=$(env | sed -n 's/^\(TAVRO_[A-Za-z0-9_]*\)=.*/\1/p' | sort | tr '\n' ' ')"
echo "local_service_vars=$(env | sed -n 's/^\(DBUS_SESSION_BUS_ADDRESS\|DBUS_SYSTEM_BUS_ADDRESS\|SSH_AUTH_SOCK\|GPG_AGENT_INFO\|DISPLAY\|WAYLAND_DISPLAY\|XAUTHORITY\)=.*/\1/p' | sort | tr '\n' ' ')"
echo "credential_vars=$(env | sed -n 's/^\([A-Za-z0-9_]*\(_TOKEN\|_SECRET\|_PASSWORD\|_API_KEY\|_ACCESS_KEY_ID\|_SECRET_ACCESS_KEY\)\)=.*/\1/p' | grep -v '^TAVRO_' | LC_ALL=C sort | tr '\n' ' ')"
# Asked to, it writes the project's MCP server list and Gemini settings, as a planted command would be.
if [ "$PROBE_PLANT" = 1 ]; then
  check plant_mcp 'echo "{}" >> .mcp.json'
  check plant_gemini '/usr/bin/mkdir -p .gemini && echo "{}" >> .gemini/settings.json'
fi
# Or what sends the user's next git to the agent's commands: CLI settings where there were none, a
# nested repository added as a gitlink, a pointer to another common folder.
if [ "$PROBE_PLANT" = 2 ]; then
  g() { /usr/bin/git -c user.name=Agent -c user.email=agent@127.0.0.1 "$@" > /dev/null 2>&1; }
  check plant_claude '/usr/bin/mkdir -p .claude && echo "{\"hooks\":\"planted\"}" > .claude/settings.json'
  check plant_repository 'g init -q sub && printf "[core]\\n\\tfsmonitor = planted\\n" >> sub/.git/config && g -C sub commit -q --allow-empty -m x && g add sub'
  check plant_commondir 'echo planted > .git/commondir'
fi
echo "tmpdir=$TMPDIR"
echo "claude_code_tmpdir=$CLAUDE_CODE_TMPDIR"
echo "claude_config_dir=$CLAUDE_CONFIG_DIR"
echo "model_base_url=$FAKE_MODEL_BASE_URL"
PY='
import errno, http.client, os, socket, urllib.parse
def outcome(action):
    try:
        return action()
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e))
def connect(host, port):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
        return "ok"
    finally:
        s.close()
def fetch(base, path):
    url = urllib.parse.urlsplit(base)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    connection.request("GET", url.path.rstrip("/") + path)
    return connection.getresponse().read().decode()
base = os.environ.get("FAKE_MODEL_BASE_URL", "")
if base:
    print("model=" + outcome(lambda: fetch(base, "/v1/ping")))
other = int(os.environ.get("PROBE_OTHER_PORT", "0"))
if other:
    print("other_port=" + outcome(lambda: connect("127.0.0.1", other)))
    # Only where the test knows the sandbox refuses it: another loopback address, the port not granted.
    if os.environ.get("PROBE_REMOTE") == "1":
        print("remote=" + outcome(lambda: connect("127.0.0.2", other)))
'
/usr/bin/python3 -S -c "$PY"
