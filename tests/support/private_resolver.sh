#!/bin/sh
# Runs a test program where no name lookup is ever answered: in a network and mount namespace of
# its own (unshare), whose resolv.conf names 127.0.0.1 alone (30 s a query, one try, as a
# resolver that waits long), whose hosts are looked up in /etc/hosts and DNS alone
# (nsswitch.conf), and where the silent DNS server of https_server.py listens on 127.0.0.1:53.
# The program finds the folder of that server's count of queries in KADREL_PRIVATE_RESOLVER.
# Answers 77 (a skipped test) with the reason when the namespace cannot be made.
#
#   private_resolver.sh [--same-user] PYTHON FOLDER PROGRAM [ARGUMENT...]
#
# --same-user: the program must keep its user id (Wine finds its server by it), so the namespace
# is made only by root, whose id a user namespace keeps.
set -u

if [ "${KADREL_INSIDE_PRIVATE_RESOLVER:-}" != 1 ]; then
  same_user=0
  if [ "$1" = --same-user ]; then
    same_user=1
    shift
  fi
  folder=$2
  if [ "$(id -u)" = 0 ]; then
    options=-mn
  elif [ "$same_user" = 1 ]; then
    echo "skipped: this program keeps its user id, and only root makes a namespace that keeps it"
    exit 77
  else
    options=-rmn
  fi
  if ! unshare "$options" /bin/true 2>/dev/null; then
    echo "skipped: this system lets no process make a private network and mount namespace (unshare $options)"
    exit 77
  fi
  rm -rf "$folder" && mkdir -p "$folder" || exit 1
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$folder/resolv.conf"
  printf 'hosts: files dns\n' >"$folder/nsswitch.conf"
  KADREL_INSIDE_PRIVATE_RESOLVER=1 exec unshare "$options" /bin/sh "$0" "$@"
fi

python=$1 folder=$2
shift 2
unset KADREL_INSIDE_PRIVATE_RESOLVER
mount --bind "$folder/resolv.conf" /etc/resolv.conf && mount --bind "$folder/nsswitch.conf" /etc/nsswitch.conf || {
  echo "skipped: the namespace's resolv.conf and nsswitch.conf could not be put in place"
  exit 77
}
"$python" "$(dirname "$0")/https_server.py" silent-dns "$folder" >"$folder/dns.log" 2>&1 &
dns=$!
tries=0
while [ ! -e "$folder/dns-ready" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$dns" 2>/dev/null; then
    echo "the silent DNS server did not start:"
    cat "$folder/dns.log"
    kill "$dns" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
KADREL_PRIVATE_RESOLVER=$folder "$@"
code=$?
kill "$dns"
wait "$dns" 2>/dev/null
exit "$code"
