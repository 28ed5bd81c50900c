#!/usr/bin/env bash
# A Slurm cluster of its own on this host, for the tests: one slurmctld and one slurmd per node
# (`slurmd -N NAME`, a port each), munge with its own key and socket, every file under one folder.
#
#   lab-cluster.sh start DIR TASK_PROLOG NODE:DEVICES...   e.g. start /tmp/lab prolog n1:2 n2:2 n3:1
#   lab-cluster.sh stop DIR
#
# Each node has a generic resource `v410` with DEVICES device files (DIR/nodes/NODE/dev/v410-I),
# proctrack/linuxproc and task/none, and runs TASK_PROLOG as its TaskProlog. `start` returns once
# every node is idle and prints the slurm.conf to use (SLURM_CONF); `stop` ends every daemon it
# started (their pid files are in DIR) and waits for them. Runs as root.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

pids_of() { cat "$1"/*.pid 2>/dev/null || true; }

# Whether process $1 runs (a zombie that nobody reaps has ended).
running() { [ -r "/proc/$1/stat" ] && ! sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^Z'; }

stop() {
  local dir=$1 pid
  # The jobs first: a step's slurmstepd outlives its slurmd.
  if [ -r "$dir/slurm.conf" ] && [ -e "$dir/slurmctld.pid" ]; then
    export SLURM_CONF=$dir/slurm.conf
    scancel --signal=KILL --full --quiet --user=root 2>/dev/null || true
    for _ in $(seq 100); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  for pid in $(pids_of "$dir"); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=0
    for pid in $(pids_of "$dir"); do running "$pid" && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in $(pids_of "$dir"); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$dir"/*.pid
}

free_ports() {
  python3 -c '
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

start() {
  local dir prolog
  dir=$(realpath "$1")
  prolog=$(realpath "$2")
  shift 2
  local nodes=("$@")
  mkdir -p "$dir/state" "$dir/log"
  chmod 700 "$dir"
  local ports
  read -r -a ports <<<"$(free_ports $((${#nodes[@]} + 1)))"

  # munge: its own key, socket and files.
  dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
  chmod 400 "$dir/munge.key"
  mkdir -p "$dir/munge"
  chmod 700 "$dir/munge"
  munged --force --key-file="$dir/munge.key" --socket="$dir/munge/socket" \
    --pid-file="$dir/munged.pid" --log-file="$dir/log/munged.log" --seed-file="$dir/munge/seed"

  local conf=$dir/slurm.conf gres=$dir/gres.conf
  cat >"$conf" <<CONF
ClusterName=navolab
SlurmctldHost=localhost
SlurmctldPort=${ports[0]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/nodes/%n/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
GresTypes=v410
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
KillWait=5
SlurmdParameters=config_overrides
TaskProlog=$prolog
CONF
  : >"$gres"
  local i=1 node name count
  for node in "${nodes[@]}"; do
    name=${node%%:*}
    count=${node##*:}
    mkdir -p "$dir/nodes/$name/spool" "$dir/nodes/$name/dev"
    for ((d = 0; d < count; d++)); do
      [ -e "$dir/nodes/$name/dev/v410-$d" ] || mknod "$dir/nodes/$name/dev/v410-$d" c 1 3
    done
    echo "NodeName=$name NodeHostname=localhost Port=${ports[$i]} CPUs=2 Gres=v410:$count State=UNKNOWN" >>"$conf"
    echo "NodeName=$name Name=v410 File=$dir/nodes/$name/dev/v410-[0-$((count - 1))]" >>"$gres"
    i=$((i + 1))
  done
  local names
  names=$(printf '%s\n' "${nodes[@]}" | cut -d: -f1 | paste -sd,)
  echo "PartitionName=lab Nodes=$names Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO" >>"$conf"

  export SLURM_CONF=$conf
  slurmctld -i -f "$conf"
  for node in "${nodes[@]}"; do slurmd -N "${node%%:*}" -f "$conf"; done
  for _ in $(seq 300); do
    if [ "$(sinfo -h -N -o '%T' 2>/dev/null | grep -c '^idle$')" -eq "${#nodes[@]}" ]; then
      echo "$conf"
      return 0
    fi
    sleep 0.1
  done
  echo "the lab cluster's nodes did not come up:" >&2
  sinfo -N >&2 || true
  tail -n 20 "$dir"/log/*.log >&2 || true
  stop "$dir"
  return 1
}

case ${1:-} in
  start) shift; start "$@" ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start DIR TASK_PROLOG NODE:DEVICES... | stop DIR" >&2; exit 2 ;;
esac
