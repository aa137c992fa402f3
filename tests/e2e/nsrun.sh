#!/usr/bin/env bash
# Runs a command in a private mount and network namespace with its own /etc/kirvo,
# /var/log/kirvo and /var/lib/kirvo, so whole-binary tests never touch the host's.
#   nsrun.sh COMMAND [ARG...]
set -euo pipefail
if [[ "${KIRVO_NS_INSIDE:-}" != 1 ]]; then
  export KIRVO_NS_INSIDE=1
  exec unshare --mount --net --propagation private -- "$0" "$@"
fi
# The scratch space is a tmpfs seen only in this namespace; its empty mount point is removed
# from the host's /tmp when the command ends. (/tmp itself stays visible: the build tree may
# live there.)
scratch=$(mktemp -d /tmp/kirvo-ns.XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
cleanup() { umount -l "$scratch" 2>/dev/null || true; rmdir "$scratch" 2>/dev/null || true; }
trap cleanup EXIT
for d in etc var; do
  mkdir -p "$scratch/$d-upper" "$scratch/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d-upper,workdir=$scratch/$d-work" "/$d"
done
# Whatever a host install left there must not leak into a test.
rm -rf /etc/kirvo /var/log/kirvo /var/lib/kirvo
mkdir -p /etc/kirvo/sites-enabled /etc/kirvo/l4-proxies /etc/kirvo/pages /var/log/kirvo /var/lib/kirvo/cache
ip link set lo up
echo 1 > /proc/sys/net/ipv4/tcp_migrate_req
export KIRVO_NS_SCRATCH="$scratch"
# Not exec: the clean-up runs after the command; its status is passed on, and a TERM from a
# test runner's time limit reaches it.
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true' TERM INT
status=0
wait "$child" || status=$?
# A signal interrupts the first wait; wait again for the real end.
while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
exit "$status"
