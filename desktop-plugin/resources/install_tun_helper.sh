#!/bin/bash
# Installs QuorbTunHelper from this directory as /usr/local/sbin/QuorbTunHelper
# and starts it as a system service: a systemd unit when systemd runs, else a
# background process. Runs as root (the plug-in runs it through pkexec). The
# user who asked for it (PKEXEC_UID, or SUDO_UID) may use the daemon. Ends
# with status 0 once the daemon listens on its socket, within 5 seconds.
set -euo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
umask 022

name=QuorbTunHelper
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target=/usr/local/sbin/$name
unit_name=quorb-tun-helper.service
unit=/etc/systemd/system/$unit_name
pidfile=/run/quorb-tun-helper.pid
logfile=/var/log/quorb-tun-helper.log
socket=${QUORB_TUNHELPER_SOCKET:-/var/run/com.tovalin.tunhelper.sock}

fail() {
  echo "install_tun_helper.sh: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "must run as root"
[ -f "$here/$name" ] || fail "$here/$name is missing"

uid=${PKEXEC_UID:-${SUDO_UID:-}}
case $uid in '' | 0 | *[!0-9]*) uid= ;; esac

# The daemon's environment: the allowed user, and its other settings when
# they are set here.
settings=()
if [ -n "$uid" ]; then settings+=("QUORB_TUNHELPER_ALLOWED_UID=$uid"); fi
for var in QUORB_TUNHELPER_SOCKET QUORB_TUNHELPER_RESOLV_CONF QUORB_TUNHELPER_VNET_HDR; do
  if [ -n "${!var:-}" ]; then settings+=("$var=${!var}"); fi
done

# A daemon started here before: stopped with SIGTERM, so it undoes its set-up.
stop_background() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile" 2>/dev/null || true)
  rm -f "$pidfile"
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = "$name" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "the running $name (pid $pid) did not stop"
}

install -d -m 0755 "$(dirname "$target")"
install -m 0755 "$here/$name" "$target.new"
mv -f "$target.new" "$target"

if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  stop_background
  systemctl stop "$unit_name" 2>/dev/null || true
  rm -f "$socket"
  {
    echo "[Unit]"
    echo "Description=Quorb TUN helper"
    echo "After=network.target"
    echo
    echo "[Service]"
    echo "ExecStart=$target"
    for setting in "${settings[@]}"; do echo "Environment=\"$setting\""; done
    echo "Restart=on-failure"
    echo
    echo "[Install]"
    echo "WantedBy=multi-user.target"
  } >"$unit.new"
  chmod 0644 "$unit.new"
  mv -f "$unit.new" "$unit"
  systemctl daemon-reload
  systemctl enable "$unit_name"
  systemctl start "$unit_name"
else
  stop_background
  rm -f "$socket"
  mkdir -p "$(dirname "$logfile")"
  env -i PATH="$PATH" "${settings[@]}" setsid "$target" </dev/null >>"$logfile" 2>&1 &
  echo $! >"$pidfile"
fi

for _ in $(seq 50); do
  [ -S "$socket" ] && exit 0
  sleep 0.1
done
fail "$name does not listen on $socket"
