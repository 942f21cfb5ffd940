# The mail part of the demo, sourced by scripts/demo.sh: a local SMTP server
# (the tests' own, tests/mailer/smtp_server.py) receives the event mails of
# the demo and prints a line per mail (subject, UPS name, event); [Email] of
# "KORVALManager.ini" is set up for it with mail on. When the demo runs the
# kernel alone (no service host to start Herald), the helper starts
# "Herald 1" itself for each new last line of "LastEvent.Txt", as the service
# would.
#
# Functions: demo_mail_setup PROJECT BUILD BIN DATA OUT, demo_mail_start,
# demo_mail_watch (only without the service), demo_mail_lines N (for the live
# view), demo_mail_follow (prints each mail as it arrives), demo_mail_stop.
# Needs /usr/bin/python3 with python3-aiosmtpd.
#
# The server listens on a port the system picks free at the start, and the
# mails of this run carry its own sender address (a random run marker in it):
# only those are shown and counted, so mails of anything else that reaches
# the server are left out.

demo_mail_address=127.0.0.25
demo_mail_port=""
demo_mail_sender=""
demo_mail_pid=""
demo_mail_watch_pid=""
demo_mail_follow_pid=""

demo_mail_setup() {
  demo_mail_project=$1 demo_mail_bin=$3 demo_mail_data=$4 demo_mail_out=$5/mail
  mkdir -p "$demo_mail_out"
  cp "$2/bin/Herald" "$demo_mail_bin/"
  demo_mail_port=$(/usr/bin/python3 -c 'import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$demo_mail_address")
  demo_mail_sender="ups-monitor-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')@demo.example"
  # A fresh demo folder has no [Email] section yet: mail on, to the local server.
  printf '[Email]\r\nEnable=1\r\nSMTP=%s\r\nUserName=\r\nUsePasd=0\r\nPassword=\r\nPort=%s\r\nSender=%s\r\nSendTo=%s\r\nTableFormat=0\r\n' \
    "$demo_mail_address" "$demo_mail_port" "$demo_mail_sender" \
    "Operator <operator@demo.example>, duty@demo.example" >>"$demo_mail_data/KORVALManager.ini"
}

demo_mail_start() {
  setsid /usr/bin/python3 "$demo_mail_project/tests/mailer/smtp_server.py" \
    --host "$demo_mail_address" --port "$demo_mail_port" --out "$demo_mail_out" \
    --ready "$demo_mail_out/ready" --announce --announce-from "$demo_mail_sender" \
    >"$demo_mail_out/mails.txt" 2>"$demo_mail_out/server.err" &
  demo_mail_pid=$!
  for _ in $(seq 1 50); do
    [ -e "$demo_mail_out/ready" ] && break
    sleep 0.2
  done
  if [ -e "$demo_mail_out/ready" ]; then
    say "mail server for the event mails on $demo_mail_address:$demo_mail_port (received mails in $demo_mail_out/); the demo counts only the mails from $demo_mail_sender"
  else
    echo "demo: the mail server did not start: $(tail -n 1 "$demo_mail_out/server.err" 2>/dev/null)" >&2
    exit 1
  fi
}

# The service's event-line watch, for a demo without the service host.
demo_mail_watch() {
  (
    last=""
    while true; do
      line=$(tail -n 1 "$demo_mail_data/LastEvent.Txt" 2>/dev/null || true)
      if [ -n "$line" ] && [ "$line" != "$last" ]; then
        (cd "$demo_mail_bin" && ./Herald 1 >>"$demo_mail_out/herald.err" 2>&1 &)
      fi
      last=$line
      sleep 1
    done
  ) &
  demo_mail_watch_pid=$!
}

# The last N mails received, one line each.
demo_mail_lines() {
  if [ -s "$demo_mail_out/mails.txt" ]; then
    tail -n "$1" "$demo_mail_out/mails.txt" | sed 's/^/  /'
  else
    printf '  (none yet)\n'
  fi
}

demo_mail_follow() {
  touch "$demo_mail_out/mails.txt"
  # A group of its own, so that stopping it stops tail and sed together.
  setsid bash -c 'tail -n +1 -F "$1" 2>/dev/null | sed -u "s/^/demo: event mail received: /"' \
    _ "$demo_mail_out/mails.txt" &
  demo_mail_follow_pid=$!
}

demo_mail_stop() {
  [ -z "$demo_mail_follow_pid" ] || kill -TERM -- "-$demo_mail_follow_pid" 2>/dev/null || true
  for pid in $demo_mail_watch_pid $demo_mail_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
}
