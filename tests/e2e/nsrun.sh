#!/usr/bin/env bash
# Runs a command in a private mount and network namespace with its own /etc/kirvo,
# /var/log/kirvo and /var/lib/kirvo, so whole-binary tests never touch the host's.
#   nsrun.sh COMMAND [ARG...]
set -euo pipefail
if [[ "${KIRVO_NS_INSIDE:-}" != 1 ]]; then
  export KIRVO_NS_INSIDE=1
  exec unshare --mount --net --propagation private -- "$0" "$@"
fi
# A private /tmp holds the scratch space: nothing is left behind on the host.
mount -t tmpfs -o mode=1777 tmpfs /tmp
scratch=$(mktemp -d /tmp/kirvo-ns.XXXXXX)
chmod 0755 "$scratch"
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
exec "$@"
