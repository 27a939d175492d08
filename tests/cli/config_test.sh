#!/usr/bin/env bash
# The device configuration and the selection of targets, as users get them
# wrong: unknown names, bad ranges, exposed or hanging password files, typos
# and stored passwords in devices.toml, groups that contain each other, names
# that mean two things. Then what kivo devices shows (never a secret), and
# --host-uuid against a real kivo-device: the identifier kivo host-id prints,
# given back, registers as the same application.
source "$(dirname "$0")/harness.sh"

CONF=$WORK/conf
mkdir -p "$CONF" "$WORK/home"
export HOME=$WORK/home
unset XDG_CONFIG_HOME KIVO_CONFIG
SECRET="lab-secret-$$-$RANDOM"
ENV_SECRET="env-secret-$$-$RANDOM"
(umask 077 && printf '%s\n' "$SECRET" >"$CONF/lab.password")

# write_config FILE: standard input into FILE, mode 0644 (readable, as a
# configuration may be: it holds no secret).
write_config() { cat >"$1" && chmod 0644 "$1"; }

write_config "$CONF/devices.toml" <<'TOML'
[defaults]
user = "admin"
password_file = "lab.password"

[devices.web01]
url = "https://web01-bmc.example:16993/StorageService"
password_env = "WEB01_PASSWORD"
ca_file = "/etc/kivo/lab-ca.pem"

[devices.lab]
hosts = "bmc[001-250].lab.example"
url = "https://{host}:16993/StorageService"
ca_file = "/etc/kivo/lab-ca.pem"

[devices.here]
local = true

[groups]
rack1 = ["web01", "lab"]
everything = ["rack1", "here"]
TOML

# --- Names that do not exist.
run_kivo -d web01 targets
expect_rc 3 "a name without any configuration: exit 3"
expect_stderr "no device named web01: $WORK/home/.config/kivo/devices.toml does not exist; see docs/fleet.md" \
  "the message names the default path that does not exist"
run_kivo --config "$CONF/absent.toml" -d web01 targets
expect_rc 3 "a configuration named by --config that does not exist: exit 3"
expect_stderr "absent.toml" "the missing configuration is named"
run_kivo --config "$CONF/devices.toml" -d web02 targets
expect_rc 3 "an unknown device: exit 3"
expect_stderr "no device or group named web02 in $CONF/devices.toml" "the unknown name and the file are named"
run_kivo --config "$CONF/devices.toml" -d 'web01,' targets
expect_rc 1 "an empty name in -d: exit 1"

# --- Ranges and names that are refused.
run_kivo --targets 'bmc[5-1].lab' targets
expect_rc 2 "a reversed range: exit 2"
expect_stderr 'bad host range "bmc\[5-1\].lab": the range goes backwards (5 to 1) (character 7)' \
  "the range is quoted with the place"
run_kivo --targets 'n[1-9999999999]' targets
expect_rc 2 "a range past the limit is refused (without expanding it)"
expect_stderr "more than 100000 names" "the limit is named"
run_kivo --targets $'evil\e]0;owned\a' targets
expect_rc 2 "a name with terminal controls: exit 2"
if grep -q $'\e' "$ERR"; then fail "no escape character reaches the terminal"; else pass "no escape character reaches the terminal"; fi
run_kivo --targets 'a;touch x' targets
expect_rc 2 "shell text as a host name is refused"
run_kivo --targets "h1,http://admin:$SECRET@h2:1/S" targets
expect_rc 1 "a URL with user information in --targets: exit 1"
expect_no_output_of "$SECRET" "and its password is not repeated"
printf '[devices.x]\nurl = "http://admin:%s@x:1/S"\n' "$SECRET" | write_config "$CONF/userinfo.toml"
run_kivo --config "$CONF/userinfo.toml" -d x targets
expect_rc 1 "a URL with user information in the configuration: exit 1"
expect_no_output_of "$SECRET" "and its password is not repeated either"
printf '[defaults]\nurl = "http://admin:%s@{host}:1/S"\n[devices.x]\n' "$SECRET" | write_config "$CONF/userinfo-template.toml"
run_kivo --config "$CONF/userinfo-template.toml" -d x --json targets
expect_rc 1 "user information in the template of [defaults], for a device reached through it: exit 1"
expect_no_output_of "$SECRET" "and no record carries its password"
run_kivo --url http://127.0.0.1:1/StorageService --targets h1 targets
expect_rc 1 "--url without {host} beside --targets: exit 1"

# --- Password files.
cp "$CONF/lab.password" "$CONF/open.password"
chmod 0644 "$CONF/open.password"
KIVO_PASSWORD= run_kivo --targets h1 --user admin --password-file "$CONF/open.password" targets
expect_rc 4 "a password file others can read: exit 4"
expect_stderr "is open to others (mode 0644): chmod 600 $CONF/open.password" "the message says what to do"
chmod 0620 "$CONF/open.password"
KIVO_PASSWORD= run_kivo --targets h1 --user admin --password-file "$CONF/open.password" targets
expect_rc 4 "a password file its group can write: exit 4"
expect_stderr "is open to its group (mode 0620)" "which is no less open than one it can read"
chmod 0644 "$CONF/open.password"
mkfifo "$CONF/fifo.password"
timeout 20 "$KIVO" --targets h1 --user admin --password-file "$CONF/fifo.password" targets </dev/null >"$OUT" 2>"$ERR"
RC=$?
LAST_COMMAND="kivo --password-file FIFO targets"
expect_rc 4 "a FIFO as password file is refused at once (no hang)"
expect_stderr "is not a regular file" "the FIFO is named as such"
ln -s "$CONF/lab.password" "$CONF/link.password"
run_kivo --targets h1 --user admin --password-file "$CONF/link.password" targets
expect_rc 0 "a link to a private password file is followed"
# The same check for the one device of --url, as before.
run_kivo --url http://127.0.0.1:1/StorageService --user admin --password-file "$CONF/open.password" df
expect_rc 4 "--password-file readable by others is refused for --url too"

# An empty selection is a mistake (a generated list that came out empty),
# refused before any device is asked, naming where the devices should have
# come from.
: >"$WORK/empty-targets.txt"
printf '# none yet\n\n   # still none\n' >"$WORK/comment-targets.txt"
printf '[devices.x]\nurl = "http://x:1/S"\n[groups]\nnone = []\n' | write_config "$CONF/empty-group.toml"
while IFS='|' read -r what words args; do
  # shellcheck disable=SC2086
  run_kivo $args df
  expect_rc 7 "$what: exit 7"
  expect_stderr "$words" "$what: the message names the source"
done <<EOF
an empty targets file|empty-targets.txt lists no device|--targets-file $WORK/empty-targets.txt
a targets file of comments|comment-targets.txt lists no device|--targets-file $WORK/comment-targets.txt
a group without members|-d none lists no device|--config $CONF/empty-group.toml -d none
EOF

# --- The configuration's own mistakes, each with its line.
check_config() { # expected-rc words description (configuration on standard input)
  write_config "$CONF/bad.toml"
  run_kivo --config "$CONF/bad.toml" -d x targets
  expect_rc "$1" "$3: exit $1"
  expect_stderr "$2" "$3: the message"
}
printf '[devices.x]\nurl = "http://x:1/S"\nusr = "admin"\n' | check_config 2 "bad.toml:3: unknown key \"usr\"" "a typo"
printf '[device.x]\nurl = "http://x:1/S"\n' | check_config 2 "bad.toml:1: unknown table or key \"device\"" "a table typo"
printf '[devices.x]\nurl = "http://x:1/S"\npassword = "hunter2"\n' |
  check_config 2 "bad.toml:3: a password is never stored in the configuration" "a password in the file"
printf '[devices.x]\npassword_file = "a"\npassword_env = "B"\n' | check_config 2 "both password_file and password_env" \
  "two password sources"
printf '[devices.x]\nurl = "http://x:1/S"\n[groups]\na = ["x", "b"]\nb = ["a"]\n' |
  check_config 2 "the groups contain each other" "a cycle of groups"
printf '[devices.x]\nurl = "http://x:1/S"\n[groups]\nx = ["x"]\n' | check_config 2 "is both a device (line 1) and a group" \
  "a device and a group of one name"
printf '[devices.x]\nhosts = "n[1-3]"\n[devices.n2]\nurl = "http://n:1/S"\n' |
  check_config 2 "the host n2 of x is also the device n2" "a range host that is also a device"
printf '[devices.x]\nhosts = "n[1-3]"\nurl = "http://fixed:1/S"\n' | check_config 2 "must contain {host}" \
  "a range entry with one URL"
printf '[devices.x]\nurl = "http://x:1/S"\n[groups]\ng = ["y"]\n' | check_config 2 "names \"y\", which is no device" \
  "a group member that does not exist"
printf '[devices.x]\nhosts = "n[1-"\n' | check_config 2 "bad.toml:2: bad host range" "a bad range in the file"
printf '[devices.x]\nurl = "http://x:1/S\n' | check_config 2 "bad.toml:2:" "a syntax error with line and column"
printf '[devices."a/b"]\nurl = "http://x:1/S"\n' | check_config 2 "is not a plain name" "a device name with '/'"
printf '[devices.x]\nlocal = "yes"\n' | check_config 2 "local must be true or false" "a value of the wrong type"
printf '[defaults]\nurl = "http://one:1/S"\n' | check_config 2 "bad.toml:1: the url of \[defaults\]" \
  "a default URL without {host}"
printf '[defaults]\nlocal = true\n' | check_config 2 "not to \[defaults\]" "local in [defaults]"
# Thirty levels of two groups, each naming both of the next level: walking
# every path would take 2^30 steps, each group once takes sixty.
{
  printf '[devices.x]\nurl = "http://x:1/S"\n[groups]\n'
  for i in $(seq 1 30); do
    printf 'a%d = ["a%d", "b%d"]\nb%d = ["a%d", "b%d"]\n' $i $((i + 1)) $((i + 1)) $i $((i + 1)) $((i + 1))
  done
  printf 'a31 = ["x"]\nb31 = ["x"]\n'
} | write_config "$CONF/wide.toml"
KIVO_USER=u KIVO_PASSWORD=x timeout 120 "$KIVO" --json --config "$CONF/wide.toml" -d a1 targets </dev/null >"$OUT" 2>"$ERR"
RC=$?
LAST_COMMAND="kivo -d a1 targets (groups sharing subgroups)"
expect_json '.count == 1 and .fleet' "groups that share subgroups resolve once each"
timeout 120 "$KIVO" --json --config "$CONF/wide.toml" devices x </dev/null >"$OUT" 2>"$ERR"
expect_json '(.devices[0].groups | length) == 62' "and list the groups of a device once each"
{
  printf '[devices.x]\nurl = "http://x:1/S"\n[groups]\n'
  for i in $(seq 1 40); do printf 'g%d = ["g%d"]\n' $i $((i + 1)); done
  printf 'g41 = ["x"]\n'
} | check_config 2 "the groups nest deeper than 32" "groups nested too deep"
# One item of 200000 brackets: expanding it takes no stack per bracket.
{ printf 'n'; for _ in $(seq 1 2000); do printf '[1][2][3][4][5][6][7][8][9][0]%.0s' $(seq 1 10); done; printf '\n'; } \
  >"$WORK/long-targets.txt"
run_kivo --targets-file "$WORK/long-targets.txt" targets
expect_rc 2 "a line of 200000 brackets is refused, not a crash"
expect_stderr "longer than 253 characters" "as a name too long"
# The file may be readable, but only its owner (the caller or root) may
# write it, as for ssh's own configuration.
while IFS='|' read -r what mode words; do
  printf '[devices.x]\nurl = "http://x:1/S"\n' | write_config "$CONF/open.toml"
  chmod "$mode" "$CONF/open.toml"
  run_kivo --config "$CONF/open.toml" -d x targets
  expect_rc 9 "$what: exit 9"
  expect_stderr "$words" "$what: the message says why"
done <<EOF
a configuration others can write|0666|writable by others
a configuration its group can write|0664|writable by its group.*chmod go-w
EOF
if [ "$(id -u)" -eq 0 ]; then
  printf '[devices.x]\nurl = "http://x:1/S"\n' | write_config "$CONF/theirs.toml"
  chown nobody "$CONF/theirs.toml"
  run_kivo --config "$CONF/theirs.toml" -d x targets
  expect_rc 9 "a configuration that belongs to another user: exit 9"
  expect_stderr "belongs to another user" "the owner is the reason given"
  cp "$CONF/lab.password" "$CONF/theirs.password"
  chown nobody "$CONF/theirs.password"
  KIVO_PASSWORD= run_kivo --targets h1 --user admin --password-file "$CONF/theirs.password" targets
  expect_rc 4 "a password file that belongs to another user: exit 4"
else
  echo "skip    files owned by another user (needs root to chown)"
fi
printf '[devices.a]\nlocal = true\nprovider_dir = "/tmp/a"\n[devices.b]\nlocal = true\nprovider_dir = "/tmp/b"\n' |
  write_config "$CONF/two.toml"
run_kivo --config "$CONF/two.toml" -d a,b targets
expect_rc 2 "two local devices with different provider_dir: exit 2"
printf '[devices.a]\nurl = "https://a:1/S"\nca_file = "/a.pem"\n[devices.b]\nurl = "https://b:1/S"\n' |
  write_config "$CONF/two.toml"
KIVO_PASSWORD=x run_kivo --json --config "$CONF/two.toml" --user u -d a,b targets
expect_rc 0 "two https devices with different CA files in one run: each keeps its own"
expect_json '[.targets[].caFile] == ["/a.pem", null]' "the selection keeps each device's CA file"

# --- The selection: fleet or not, and where each password comes from.
export KIVO_CONFIG=$CONF/devices.toml
WEB01_PASSWORD=$ENV_SECRET run_kivo --json -d web01 targets
expect_rc 0 "one device by name"
expect_json '.fleet == false and .count == 1 and .targets[0].passwordSource == "environment WEB01_PASSWORD"' \
  "one name is not a fleet; its password comes from its variable"
run_kivo -d web01 targets
expect_rc 4 "a password variable that is not set: exit 4"
expect_stderr "WEB01_PASSWORD, which is not set" "the variable is named"
WEB01_PASSWORD=$ENV_SECRET run_kivo --json -d everything targets
expect_rc 0 "a group of groups"
expect_json '.fleet and .count == 252 and .targets[1].name == "bmc001.lab.example" and
  .targets[1].url == "https://bmc001.lab.example:16993/StorageService" and .targets[251].url == null' \
  "the group gives the device, every host of the range and the local device"
# The 250 hosts of the range share one password file: it is read once.
if command -v strace >/dev/null 2>&1 && strace -o /dev/null true 2>/dev/null; then
  # (LeakSanitizer cannot work under ptrace: off for this one run.)
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    strace -f -e trace=open,openat -o "$WORK/opens" "$KIVO" -d lab targets </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  LAST_COMMAND="strace kivo -d lab targets"
  expect_rc 0 "250 devices with one password file"
  opens=$(grep -c "lab.password" "$WORK/opens")
  if [ "$opens" -eq 1 ]; then pass "the password file is opened once"; else
    fail "the password file is opened once (opened $opens times)"; fi
else
  echo "skip    password file read once (no strace here)"
fi
run_kivo --json -d bmc007.lab.example targets
expect_json '.fleet == false and .targets[0].passwordSource == "file '"$CONF"'/lab.password"' \
  "a host of a range entry by name, with the range's settings"
printf '# the spare rack\nbmc001.lab.example\n\n  spare[1-2]  # two more\nhttp://127.0.0.1:1/S\nbmc001.lab.example\n' \
  >"$WORK/targets.txt"
run_kivo --json --targets-file "$WORK/targets.txt" targets
expect_json '[.targets[].name] == ["bmc001.lab.example","spare1","spare2","http://127.0.0.1:1/S"] and .fleet' \
  "a targets file: comments and blanks skipped, duplicates dropped"
expect_json '.targets[1].url == "http://spare1:16992/StorageService"' "a plain host gets the default template"
KIVO_STDIN=$WORK/targets.txt run_kivo --json --url 'http://{host}:7/S' --targets-file - targets
expect_json '.targets[1].url == "http://spare1:7/S"' "--targets-file - reads standard input; --url {host} is the template"
mkfifo "$WORK/targets.fifo"
(printf 'f[1-3]\n' >"$WORK/targets.fifo") &
timeout 20 "$KIVO" --json --targets-file "$WORK/targets.fifo" targets </dev/null >"$OUT" 2>"$ERR"
RC=$?
LAST_COMMAND="kivo --targets-file FIFO targets"
expect_json '.count == 3' "a targets file may be a FIFO (read once)"
printf 'http://a\e]0;x\a:1/S\n' >"$WORK/bad-url.txt"
run_kivo --targets-file "$WORK/bad-url.txt" targets
expect_rc 2 "a URL with control characters in a targets file: exit 2"
if grep -q $'\e' "$ERR"; then fail "the URL's escape does not reach the terminal"; else
  pass "the URL's escape does not reach the terminal"; fi
printf 'bad[\n' >"$WORK/bad-targets.txt"
run_kivo --targets-file "$WORK/bad-targets.txt" targets
expect_rc 2 "a bad line in a targets file: exit 2"
expect_stderr "bad-targets.txt:1: bad host range" "the file and line are named"
# Without a password file in [defaults] and without a terminal:
printf '[defaults]\nuser = "admin"\n' | write_config "$CONF/nopass.toml"
run_kivo_without KIVO_PASSWORD --config "$CONF/nopass.toml" --targets 'h[1-7]' targets
expect_rc 4 "no password for several hosts: exit 4"
expect_stderr "no password for h1, h2, h3, h4, h5 and 2 more" "the devices without one are named"

# On a terminal: one prompt per user name, however many devices share it.
wait_for() { # text file
  local i
  for ((i = 0; i < 400; i++)); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
if have_pty; then
  printf '[defaults]\nuser = "admin"\n[devices.lab]\nhosts = "h[1-3]"\n[devices.other]\nuser = "root"\n' |
    write_config "$CONF/prompt.toml"
  mkfifo "$WORK/tty-in"
  (unset KIVO_PASSWORD; exec script -qec "'$KIVO' --config '$CONF/prompt.toml' -d lab,other targets" /dev/null \
    <"$WORK/tty-in" >"$WORK/tty-out" 2>&1) &
  prompt_pid=$!
  exec 7>"$WORK/tty-in"
  wait_for "Password for admin (3 devices): " "$WORK/tty-out" && printf '%s\n' "typed-$$-one" >&7
  wait_for "Password for root at http://other:16992/StorageService: " "$WORK/tty-out" && printf '%s\n' "typed-$$-two" >&7
  wait "$prompt_pid"
  RC=$?
  exec 7>&-
  LAST_COMMAND="kivo -d lab,other targets (on a terminal)"
  OUT=$WORK/tty-out
  expect_rc 0 "the passwords typed at the prompts are taken"
  if [ "$(grep -c "Password for" "$WORK/tty-out")" -eq 2 ]; then pass "two prompts for two user names"; else
    fail "two prompts for two user names"; fi
  expect_no_output_of "typed-$$" "what was typed is not echoed"
  OUT=$WORK/out
else
  echo "skip    prompts (no pseudo-terminal here)"
fi

# Precedence: the command line, the device's entry, [defaults], the
# environment.
printf '[defaults]\nuser = "d-user"\napp_name = "d-app"\npassword_file = "~/d.password"\n[devices.a]\nuser = "a-user"\npassword_env = "A_PASSWORD"\n[devices.b]\n' |
  write_config "$CONF/order.toml"
printf '[devices.a]\n[devices.b]\n' | write_config "$CONF/plain.toml"
check_order() { # config options jq description
  KIVO_USER=env-user KIVO_APP_NAME=env-app run_kivo --json --config "$1" $2 devices a b
  expect_json "$3" "$4"
}
check_order "$CONF/order.toml" "" '[.devices[] | .user] == ["a-user","d-user"] and
  [.devices[] | .passwordSource] == ["environment A_PASSWORD","file '"$HOME"'/d.password"] and
  .devices[0].identity.name == "d-app"' \
  "a device's entry wins over [defaults], which wins over the environment; ~ is the home folder"
check_order "$CONF/order.toml" "--user cli-user --password-file /p" '[.devices[] | .user] == ["cli-user","cli-user"] and
  [.devices[] | .passwordSource] == ["file /p","file /p"]' "the command line wins over the configuration"
check_order "$CONF/plain.toml" "" '[.devices[] | .user] == ["env-user","env-user"] and
  .devices[0].identity == {"vendor":"kivolib","name":"env-app","version":"1"}' \
  "the environment when the configuration says nothing"
KIVO_APP_NAME=env-app run_kivo --json --config "$CONF/order.toml" -d b targets --password-file "$CONF/lab.password"
expect_json '.targets[0].url == "http://b:16992/StorageService"' "a device without url is its name at the template"

# --- kivo devices: the configuration, and never a secret.
WEB01_PASSWORD=$ENV_SECRET run_kivo devices
expect_rc 0 "kivo devices"
expect_stdout "lab: bmc\[001-250\].lab.example (250 devices)" "a range entry is shown folded, with its size"
expect_stdout "environment WEB01_PASSWORD" "the password's variable is named"
expect_stdout "file $CONF/lab.password" "the password file is named"
expect_no_output_of "$SECRET" "the file's password is nowhere in the output"
expect_no_output_of "$ENV_SECRET" "the variable's password is nowhere in the output"
WEB01_PASSWORD=$ENV_SECRET run_kivo --json devices --expand
expect_json '.devices[1].count == 250 and (.devices[1].members | length) == 250 and
  .devices[0].groups == ["rack1","everything"] and .groups[1].members == ["rack1","here"]' \
  "--json --expand lists every host, and the groups of each device"
expect_no_output_of "$SECRET" "no password in the JSON either"
expect_no_output_of "$ENV_SECRET" "no variable's password in the JSON either"
run_kivo devices bmc002.lab.example
expect_stdout "^bmc002.lab.example " "one host of a range entry by name"
run_kivo devices nothing-such
expect_rc 3 "kivo devices with an unknown name: exit 3"

# --- --host-uuid against a real device.
start_device
run_kivo --json host-id
expect_json '.source == "product"' "the library's own identifier"
HOST_ID=$(json_value .hostId)
run_kivo --json register
APP=$(json_value .applicationId)
run_kivo --json --host-uuid "$HOST_ID" register
expect_json ".applicationId == $APP" "the identifier kivo host-id prints, given back, is the same registration"
run_kivo --json --host-uuid "$(echo "$HOST_ID" | tr 'A-F' 'a-f')" register
expect_json ".applicationId == $APP" "in lower case too"
run_kivo --json --host-uuid 00000000-1111-2222-3333-444444444444 register
expect_rc 0 "another identifier registers"
expect_json ".applicationId != $APP" "as another application"
run_kivo --json --host-uuid 00000000-1111-2222-3333-444444444444 host-id
expect_json '.hostId == "00000000-1111-2222-3333-444444444444" and .source == "option"' "host-id shows the option's"
for bad in 4C4C4544-0042-3510-8052-B4C04F4E313 4C4C4544x0042-3510-8052-B4C04F4E3132 "{$HOST_ID}" ""; do
  run_kivo --host-uuid "$bad" register
  expect_rc 2 "--host-uuid '$bad' is refused"
done
printf '[devices.mine]\nurl = "%s"\nhost_uuid = "%s"\n' "$DEVICE_URL" "$HOST_ID" | write_config "$CONF/mine.toml"
run_kivo --json --config "$CONF/mine.toml" -d mine host-id
expect_json ".hostId == \"$HOST_ID\" and .source == \"config\"" "host-id -d NAME shows the configuration's"

finish
