#!/bin/bash
# Runs a command as root in a throwaway root, so that an installer can do
# what it does to a machine without touching this one:
#   throwaway_root.sh ROOT OUT SYSTEMD FILES -- COMMAND...
# Call it in a private mount namespace (unshare -m) inside the test's network
# namespace. ROOT becomes a tmpfs holding the machine's /usr read-only, /dev,
# a fresh /proc and /sys (this network namespace's links), a few files of
# /etc (resolv.conf as this namespace sees it) and empty /usr/local, /run and
# /var; FILES is copied to /opt/app. With SYSTEMD=1 the root looks like a
# systemd host: /run/systemd/system and a stand-in systemctl that records its
# calls and starts a unit's ExecStart with its Environment= settings.
# COMMAND runs chrooted with a clean environment (extra NAME=value words
# before the program are passed on). Then OUT gets "manifest" (the files
# under usr/local, etc/systemd, run and var/log), copies of the unit and the
# systemctl record, and "stopped": how the daemon that was started ended
# after SIGTERM. Exits with COMMAND's status.
set -euo pipefail
root=$1 out=$2 systemd=$3 files=$4
shift 4
[ "$1" = -- ] && shift

mount -t tmpfs -o mode=0755 throwaway "$root"
mkdir -p "$root"/{usr,dev,proc,sys,etc/systemd/system,run,var/log,tmp,opt/app}
for link in bin sbin lib lib32 lib64; do
  if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
ln -s ../run "$root/var/run"
mount --bind /usr "$root/usr"
mount -o remount,bind,ro "$root/usr"
mount -t tmpfs -o mode=0755 local "$root/usr/local"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
chmod 1777 "$root/tmp"
for f in passwd group nsswitch.conf ld.so.cache hosts resolv.conf; do
  if [ -e "/etc/$f" ]; then cp "/etc/$f" "$root/etc/$f"; fi
done
cp -a "$files/." "$root/opt/app/"

if [ "$systemd" = 1 ]; then
  mkdir -p "$root/run/systemd/system" "$root/usr/local/bin"
  cat >"$root/usr/local/bin/systemctl" <<'EOF'
#!/bin/bash
echo "$*" >>/run/systemctl.calls
unit=/etc/systemd/system/${2:-}
case $1 in
  start)
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    mapfile -t settings < <(sed -n 's/^Environment="\(.*\)"$/\1/p' "$unit")
    env -i "${settings[@]}" setsid "$exec_start" </dev/null >>/run/unit.log 2>&1 &
    echo $! >/run/unit.pid
    ;;
  stop)
    if [ -f /run/unit.pid ]; then kill -TERM "$(cat /run/unit.pid)" 2>/dev/null || true; fi
    ;;
esac
exit 0
EOF
  chmod 0755 "$root/usr/local/bin/systemctl"
fi

status=0
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" || status=$?

(cd "$root" && find usr/local etc/systemd run var/log -mindepth 1 -not -path 'run/systemd*' | sort) >"$out/manifest"
for f in etc/systemd/system/quorb-tun-helper.service run/systemctl.calls; do
  if [ -f "$root/$f" ]; then cp "$root/$f" "$out/"; fi
done

# The daemon the installer started ends on SIGTERM and removes its socket.
stopped="no daemon"
for pidfile in run/quorb-tun-helper.pid run/unit.pid; do
  [ -f "$root/$pidfile" ] || continue
  pid=$(cat "$root/$pidfile")
  kill -TERM "$pid" 2>/dev/null || true
  stopped="still running"
  for _ in $(seq 300); do
    # Gone, or a zombie waiting for a reaper that is not this script.
    state=$(awk '/^State:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then stopped=gone; break; fi
    sleep 0.1
  done
  if [ "$stopped" = gone ] && [ -e "$root/run/com.tovalin.tunhelper.sock" ]; then stopped="gone, socket left"; fi
  if [ "$stopped" = "still running" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
done
echo "$stopped" >"$out/stopped"
exit "$status"
