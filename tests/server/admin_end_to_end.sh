#!/usr/bin/env bash
# The admin interface of a running server, with curl and the bot client: no token, 401; with it,
# the players listed, one kicked (it gets the leave notice, the other bot sees it leave), an
# address banned (its players kicked, its joins refused, after a restart too, and the ban file
# read again on SIGHUP), unbanned, the join password changed, a drain asked for; every request in
# the server's log.
# Usage: admin_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

port=$(free_port udp)
admin_port=$(free_port tcp)
token="e2e-admin-token-$RANDOM$RANDOM"
echo "$token" > "$dir/token"
write_config "$dir/config.xml" "$port" e2e \
  "<admin><tokenFile>token</tokenFile><banFile>bans.txt</banFile><address>$admin_port</address></admin>"
admin="http://127.0.0.1:$admin_port/admin"
auth=(-H "Authorization: Bearer $token")
# call [CURL ARGUMENTS...]: prints "STATUS BODY".
call() { curl -s --max-time 10 -w ' %{http_code}' "$@" | tr -d '\n'; echo; }

# start_server LOG
start_server() {
  log=$dir/$1
  (cd "$dir" && exec "$server") > "$log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_line "$log" "Admin interface on http://127.0.0.1:$admin_port/admin/" ||
    { cat "$log"; fail "no admin interface"; }
}
stop_server() {
  kill -TERM "$server_pid"
  wait_for_exit "$server_pid" 50 || fail "the server did not stop"
}
# joins [BOT ARGUMENTS...]: true when one bot joined and played a second.
joins() {
  timeout 30 "$client" --port "$port" --bots 1 --duration 1 --drain 200 --join-budget 2500 \
    --quiet "$@" > "$dir/joiner.log" 2>&1
}

start_server first.log
# No token, a wrong one, a malformed header: 401, and nothing else.
[[ $(call "$admin/players") == *" 401" ]] || fail "no token: not 401"
[[ $(call -H "Authorization: Bearer ${token}x" "$admin/players") == *" 401" ]] ||
  fail "a wrong token: not 401"
[[ $(call -H "Authorization: $token" -d slot=0 "$admin/kick") == *" 401" ]] ||
  fail "no Bearer: not 401"
[[ $(call -H "Authorization: Bearer ${token:0:10}" -d address=127.0.0.1 -d seconds=9 \
  "$admin/ban") == *" 401" ]] || fail "a prefix of the token: not 401"

timeout 60 "$client" --port "$port" --bots 2 --duration 20 > "$dir/bots.log" 2>&1 &
bots=$!
pids+=("$bots")
wait_for_line "$log" "assigned number 1" || fail "the bots did not join"
players=$(call "${auth[@]}" "$admin/players")
[[ $players == *'"slot":0,"address":"127.0.0.1:'*'"slot":1,'*" 200" ]] ||
  fail "players: $players"
echo "listed: $players"

# Kick: the player gets the leave notice, the other sees it leave.
[[ $(call "${auth[@]}" -d slot=0 "$admin/kick") == "kicked player 0 (127.0.0.1:"*") 200" ]] ||
  fail "kick"
# Which bot holds slot 0 is the order their joins arrived in.
wait_for_line "$dir/bots.log" "bot [01]: the server closed the connection" ||
  { cat "$dir/bots.log"; fail "the kicked bot got no leave notice"; }
wait_for_line "$dir/bots.log" "player 0 left" || fail "the other bot did not see it leave"
[[ $(call "${auth[@]}" -d slot=0 "$admin/kick") == "no player in slot 0 404" ]] ||
  fail "a kick of an empty slot"
[[ $(call "${auth[@]}" -d slot=x "$admin/kick") == *" 400" ]] || fail "a kick without a slot"
echo "kicked: the leave notice and the departure"

# Ban the bots' address: the other bot is kicked, and a new one cannot join.
reply=$(call "${auth[@]}" -d address=127.0.0.1 -d seconds=600 "$admin/ban")
[[ $reply == "banned 127.0.0.1 until "*", kicked 1 player(s) 200" ]] || fail "ban: $reply"
for ((i = 0; i < 100; i++)); do
  (($(grep -c "the server closed the connection" "$dir/bots.log") == 2)) && break
  sleep 0.1
done
(($(grep -c "the server closed the connection" "$dir/bots.log") == 2)) ||
  fail "the banned address's player was not kicked"
grep -Eq '^127\.0\.0\.1 [0-9]+$' "$dir/bans.txt" || fail "the ban is not in the ban file"
joins && fail "a banned address joined"
[[ $(call "${auth[@]}" "$admin/bans") == '{"bans":[{"address":"127.0.0.1","until":'*'}]} 200' ]] ||
  fail "bans"
echo "banned: kicked, and refused"

# After a restart the ban holds; a ban added to the file is taken up on SIGHUP.
stop_server
start_server second.log
joins && fail "a banned address joined after a restart"
echo "10.9.8.7 4102444800" >> "$dir/bans.txt"
kill -HUP "$server_pid"
wait_for_line "$log" "^Reloaded config.xml: .*bans read again from bans.txt$" || fail "no reload on SIGHUP"
[[ $(call "${auth[@]}" "$admin/bans") == *'"address":"10.9.8.7","until":4102444800'* ]] ||
  fail "the ban from the file after SIGHUP"
[[ $(call "${auth[@]}" -d address=127.0.0.1 "$admin/unban") == "unbanned 127.0.0.1 200" ]] ||
  fail "unban"
[[ $(call "${auth[@]}" -d address=127.0.0.1 "$admin/unban") == *" 404" ]] ||
  fail "an unban of an address not banned"
joins || { cat "$dir/joiner.log"; fail "an unbanned address could not join"; }
grep -q "10.9.8.7" "$dir/bans.txt" || fail "the other ban was lost from the file"
! grep -q "127.0.0.1" "$dir/bans.txt" || fail "the unban was not written to the file"
echo "the ban held across a restart; SIGHUP read the file; unbanned, the address joins"

# The join password.
[[ $(call "${auth[@]}" --data-urlencode "password=s3cret pass" "$admin/password") == \
  "join password changed 200" ]] || fail "password"
joins && fail "a join without the password"
joins --password "s3cret pass" || { cat "$dir/joiner.log"; fail "a join with the password"; }
[[ $(call "${auth[@]}" -d "password=$(printf 'x%.0s' {1..20})" "$admin/password") == *" 400" ]] ||
  fail "a password of 20 characters"
[[ $(call "${auth[@]}" -d password= "$admin/password") == "join password removed 200" ]] ||
  fail "no password"
joins || fail "a join once the password was removed"
echo "password: changed, needed, removed"

# A drain, as a first SIGTERM with <drainSeconds> asks for one.
reply=$(call "${auth[@]}" -d '' "$admin/drain")
[[ $reply == "draining 200" ]] ||
  fail "drain: $reply"
echo "drain: $reply"

# Every request was logged: the refusals (at most a line a second) and each command.
cat "$dir/first.log" "$dir/second.log" > "$dir/server.log"
for line in "Admin: refused " "POST /admin/kick: 200 kicked player 0" "POST /admin/kick: 404" \
  "POST /admin/ban: 200 banned 127.0.0.1" "GET /admin/bans: 200" "POST /admin/unban: 200" \
  "POST /admin/password: 200 join password changed" "POST /admin/drain: "; do
  grep -q "$line" "$dir/server.log" || fail "no log line '$line'"
done
! grep -q "s3cret" "$dir/server.log" || fail "the password is in the log"
! grep -q "$token" "$dir/server.log" || fail "the token is in the log"
stop_server
echo "ok"
