#!/bin/sh
# /init of the arm64 guest that scripts/system-test.sh boots: Debian's own
# kernel, busybox and the static arm64 vandrik and vandrik-gateway,
# driving the host's simulators through the kernel's real serial drivers.
#
# It talks to the host over the console (ttyS0) in lines:
#   SYNC begin|end NAME  then waits for the host's answer: the host notes
#                        where each simulator's transcript and qemu's trace
#                        stand, so it can judge what NAME did on its side;
#   CHECK NAME ok        or CHECK NAME FAIL, with what came back: the
#                        guest's half of check NAME (output, exit status);
#   DONE                 every check ran.
# /etc/lines (written by the host) names the data lines:
#   NAME DEVICE BAUD ADDRESS COILS KIND
# with the rate, unit address and starting coils of the simulator at the
# far end; KIND "full" runs every check there, "basic" status and set,
# both then the RS-485 checks, "full" last the gateway's; "echo" is a line
# whose far end hands back every byte it gets, for the echo checks alone.

export PATH=/bin:/sbin:/usr/bin:/usr/sbin
/bin/busybox mkdir -p /proc /sys /dev /tmp /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console node of its own.
exec </dev/console >/dev/console 2>&1
# The host's answers must not come back as input echoed onto the console.
stty -echo
# The gateway's clients reach it over the guest's own loopback (qemu gives
# the guest no network device); up, lo takes 127.0.0.1 by itself.
ip link set lo up || echo "lo did not come up"

nl='
'
# Commands run as a technician would: an ordinary user in group dialout
# (exclusive use is only enforced against such users; root may always open).
# busybox su would take the command's flags for its own: the command goes
# in one string, which holds here as no argument has a space. Started in
# the background as "$su_tech 'exec CMD' &", never through a function (that
# forks a subshell), su and the shell exec: $! is the command's own pid.
su_tech='su -s /bin/sh tech -c'
as_tech() { $su_tech "exec $*"; }

# sync begin|end NAME: waits until the host has taken note.
sync_host() {
  echo "SYNC $1 $2"
  read -r -t 30 _ || echo "no answer from the host to SYNC $1 $2"
}

# run CMD...: runs it as the technician; sets rc, out and err.
run() {
  as_tech "$@" >/tmp/out 2>/tmp/err
  rc=$?
  out=$(cat /tmp/out)
  err=$(cat /tmp/err)
}

# judge NAME PATTERN: the guest's verdict on the last run, whose
# "rc=N|stdout|stderr" must match the shell PATTERN.
judge() {
  case "rc=$rc|$out|$err" in
    $2) echo "CHECK $1 ok" ;;
    *)
      echo "CHECK $1 FAIL"
      printf '%s\n' "  got:  rc=$rc|$out|$err" "  want: $2"
      ;;
  esac
}

# relays COILS: the line status prints for these coil states.
relays() {
  s=
  for r in 1 2 3 4; do
    if [ $((($1 >> (r - 1)) & 1)) = 1 ]; then v=ON; else v=OFF; fi
    s="$s${s:+ }relay_$r=$v"
  done
  echo "$s"
}

# in_ppoll PID DEVICE: PID holds DEVICE open and waits in ppoll() (arm64
# system call 73), which vandrik does only inside an attempt, after the
# open took exclusive use. Waits for it, bounded.
in_ppoll() {
  i=0
  while [ $i -lt 200 ]; do
    read -r call _ </proc/"$1"/syscall 2>/dev/null
    if [ "$call" = 73 ]; then
      for fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$fd")" = "$2" ] && return 0
      done
    fi
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# wait_output FILE TEXT: until a line TEXT appears in FILE, bounded.
wait_output() {
  i=0
  while [ $i -lt 600 ]; do
    grep -qx "$2" "$1" && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# The checks every kind of line gets: a status, the same traced, then
# relay 4 switched to the other state (the host checks the simulator's
# coils after it).
basic_checks() {
  name=$1 dev=$2 baud=$3 addr=$4 coils=$(($5))
  # A generous timeout: an emulated machine on busy cores can stall for a
  # second, and the checks are about what arrives, not how fast.
  line="-port $dev -baud $baud -address $addr -timeout 3s"

  sync_host begin "$name:status"
  run vandrik status $line
  sync_host end "$name:status"
  judge "$name:status" "rc=0|$(relays $coils)|"

  # The trace's open line shows what the driver took, read back from it.
  sync_host begin "$name:trace"
  run vandrik status $line -trace
  sync_host end "$name:trace"
  judge "$name:trace" "rc=0|$(relays $coils)|trace *ms open $dev $baud baud 8N1
trace *ms write request *
trace *ms read *
trace *ms close $dev"

  if [ $((coils & 8)) = 0 ]; then on=-on on_word=true; else on='' on_word=false; fi
  sync_host begin "$name:set"
  run vandrik set $line -relay 4 $on -confirm
  sync_host end "$name:set"
  judge "$name:set" "rc=0|relay_4: on=$on_word verified|"
  coils=$((coils ^ 8))
}

# The rest, over a line that passes its speed on to the host.
full_checks() {
  name=$1 dev=$2 baud=$3 addr=$4

  # Relay 1 to the other state for a second, then back.
  if [ $((coils & 1)) = 0 ]; then on=-on was=false now=true; else on='' was=true now=false; fi
  sync_host begin "$name:set-temporary"
  run vandrik set-temporary $line -relay 1 $on -restore-after 1s -confirm
  sync_host end "$name:set-temporary"
  judge "$name:set-temporary" "rc=0|relay_1: temporary on=$now verified; restoring on=$was in 1s${nl}relay_1: restored on=$was and verified|"

  # SIGINT once relay 1 is ON: the run stops in the pause after it and puts
  # the original states back. Seven 1 s pauses are left before the run
  # would end: time enough for a slow guest to send the signal mid-run.
  sync_host begin "$name:sequence-sigint"
  $su_tech "exec vandrik sequence $line -cycles 1 -step-delay 1s -confirm" >/tmp/out 2>/tmp/err &
  pid=$!
  wait_output /tmp/out relay_1=ON || echo "relay_1=ON never came"
  kill -INT $pid
  wait $pid
  rc=$?
  out=$(cat /tmp/out)
  err=$(cat /tmp/err)
  sync_host end "$name:sequence-sigint"
  judge "$name:sequence-sigint" "rc=1|original: $(relays $coils)${nl}*${nl}relay_1=ON${nl}*original relay states restored and verified|vandrik: sequence interrupted"

  # From 9600 on, as a technician would: the simulator runs at another
  # rate and reports its Diustou address.
  sync_host begin "$name:probe"
  run vandrik probe -port "$dev" -timeout 1s
  sync_host end "$name:probe"
  judge "$name:probe" "rc=0|*${nl}detected: vendor=diustou port=$dev baud=$baud address=$addr${nl}$(relays $coils)|"

  # Exclusive use. A run held inside an attempt (an address nobody answers,
  # a long timeout) keeps a second run out; killed with SIGKILL there, it
  # cannot give the lock back itself, and the next run must still get in.
  sync_host begin "$name:busy"
  $su_tech "exec vandrik status $line -address 200 -timeout 10s" >/dev/null 2>&1 &
  holder=$!
  in_ppoll $holder "$dev" || echo "the holder never waited on $dev"
  run vandrik status $line
  sync_host end "$name:busy"
  judge "$name:busy" "rc=1||vandrik: *Serial port busy*"

  sync_host begin "$name:after-sigkill"
  held=yes
  in_ppoll $holder "$dev" || held=no
  kill -KILL $holder
  wait $holder 2>/dev/null  # no "Killed" on the console
  run vandrik status $line
  sync_host end "$name:after-sigkill"
  if [ $held = yes ]; then
    judge "$name:after-sigkill" "rc=0|$(relays $coils)|"
  else
    echo "CHECK $name:after-sigkill FAIL"
    echo "  the holder was no longer inside an attempt when killed"
  fi
}

# Checks of the FTDI adapter alone, judged on the host from qemu's trace;
# after basic_checks on that line, whose settings and coils they go on with.
ftdi_checks() {
  # A custom rate: qemu's trace must show the chip was given 12345 exactly.
  # What the host's pty gets is qemu's nearest standard rate, so whether
  # the simulator answers says nothing here.
  sync_host begin ftdi:custom-rate
  run vandrik status -port "$dev" -baud 12345 -address "$addr" -timeout 300ms
  sync_host end ftdi:custom-rate
  judge ftdi:custom-rate "rc=[01]|*|"

  # The latency timer during one status.
  sync_host begin ftdi:low-latency
  run vandrik status $line
  sync_host end ftdi:low-latency
  judge ftdi:low-latency "rc=0|$(relays $coils)|"
}

# RS-485 direction, after the line's other checks. The host judges the
# order from qemu's trace: RTS to send before a frame's first byte, back to
# receive after its last, for every frame the simulator took. Relay 2
# moves, and comes back.
rs485_checks() {
  name=$1 dev=$2 baud=$3 addr=$4 kind=$5
  # The PL011 has the driver's own RS-485 mode; the 8250's PCI ports and
  # ftdi_sio have none.
  case $dev in /dev/ttyAMA*) has_kernel=yes probe_mode=kernel ;; *) has_kernel=no probe_mode=rts ;; esac

  # The tool's own account: RTS to receive at the open, to send and back
  # around the request. How it knew the frame had gone, for the reader.
  sync_host begin "$name:rs485-status"
  run vandrik status $line -rs485 rts -trace
  sync_host end "$name:rs485-status"
  judge "$name:rs485-status" "rc=0|$(relays $coils)|trace *ms open $dev $baud baud 8N1
trace *ms rs485 rts: rts off (receive)
trace *ms rts on (send)
trace *ms write request *
trace *ms rts off (receive)*
trace *ms read *
trace *ms close $dev"
  echo "$name: RTS back to receive:$(sed -n 's/.*rts off (receive):\(.*\) after the write/\1/p' /tmp/err)"

  # Several frames in one run (the write and its read-back), either way round.
  if [ $((coils & 2)) = 0 ]; then on=-on on_word=true; else on='' on_word=false; fi
  sync_host begin "$name:rs485-rts"
  run vandrik set $line -relay 2 $on -confirm -rs485 rts
  sync_host end "$name:rs485-rts"
  judge "$name:rs485-rts" "rc=0|relay_2: on=$on_word verified|"
  coils=$((coils ^ 2))

  if [ $((coils & 2)) = 0 ]; then on=-on on_word=true; else on='' on_word=false; fi
  sync_host begin "$name:rs485-rts-inverted"
  run vandrik set $line -relay 2 $on -confirm -rs485 rts-inverted
  sync_host end "$name:rs485-rts-inverted"
  judge "$name:rs485-rts-inverted" "rc=0|relay_2: on=$on_word verified|"
  coils=$((coils ^ 2))

  if [ $has_kernel = yes ]; then
    # The first run switches the driver's mode on with the polarity it
    # found, the second finds it so. The host expects the PL011's register
    # states for RTS_ON_SEND (the RTS bit cleared while sending): the
    # polarity must be that one, without RTS_AFTER_SEND.
    sync_host begin "$name:rs485-kernel"
    run vandrik status $line -rs485 kernel -trace
    first="rc=$rc|$out|$err"
    found=$(sed -n 's/.*rs485 kernel flags \(0x[0-9a-f]*\) -> 0x.*: left on.*/\1/p' /tmp/err)
    held=$(sed -n 's/.*rs485 kernel flags 0x[0-9a-f]* -> \(0x[0-9a-f]*\): left on.*/\1/p' /tmp/err)
    run vandrik status $line -rs485 kernel -trace
    again=$(sed -n 's/.*rs485 kernel flags \(0x[0-9a-f]*\): on already.*/\1/p' /tmp/err)
    sync_host end "$name:rs485-kernel"
    want="rc=0|$(relays $coils)|*"
    case "$first" in $want) ran=yes ;; *) ran=no ;; esac
    case "rc=$rc|$out|$err" in $want) ;; *) ran=no ;; esac
    if [ $ran = yes ] && [ -n "$found" ] && [ -n "$held" ] && [ -n "$again" ] &&
      [ $((found & 7)) = 2 ] && [ $((held)) = $((found | 1)) ] && [ $((again)) = $((held)) ]; then
      echo "CHECK $name:rs485-kernel ok"
    else
      echo "CHECK $name:rs485-kernel FAIL"
      printf '%s\n' "  first run:  $first" "  second run: rc=$rc|$out|$err" \
        "  want: flags 0x2 (RTS_ON_SEND) switched to 0x3, then 0x3 on already"
    fi
  else
    # Refused at the open, in one line, before anything is written.
    sync_host begin "$name:rs485-kernel"
    run vandrik status $line -rs485 kernel
    sync_host end "$name:rs485-kernel"
    judge "$name:rs485-kernel" "rc=1||vandrik: open $dev: -rs485 kernel: the driver has no RS-485 mode"
  fi

  # Every frame of a probe, at every rate, switched; the PL011 never passes
  # its speed on, so there the first rate answers.
  if [ "$kind" = full ]; then
    found_as="vendor=diustou port=$dev baud=$baud address=$addr"
  else
    found_as="port=$dev baud=9600 address=$addr"
  fi
  sync_host begin "$name:rs485-probe"
  run vandrik probe -port "$dev" -timeout 1s -rs485 $probe_mode
  sync_host end "$name:rs485-probe"
  judge "$name:rs485-probe" "rc=0|*detected: $found_as${nl}$(relays $coils)|"
}

# running PID: PID is there and has not ended (a zombie has).
running() {
  state=
  read -r _ _ state _ 2>/dev/null </proc/"$1"/stat
  [ -n "$state" ] && [ "$state" != Z ]
}

# The gateway in front of the line, the tool its client over the guest's
# loopback: a status and a set pass through it, then SIGTERM ends it. On
# the 16550 it switches a transceiver's direction itself (-rs485 rts): the
# host judges its frames as it does the tool's own. The FTDI adapter stays
# plain, as a gateway in front of a USB adapter most often is.
gateway_checks() {
  name=$1 dev=$2 baud=$3 addr=$4
  case $dev in
    /dev/ttyS*) rs485='-rs485 rts' rs485_log=', rs485 rts' ;;
    *) rs485='' rs485_log='' ;;
  esac
  # The unit's timeout as generous as the tool's above; the tool's own
  # longer still, so that a slow unit is the gateway's to report (0x0B),
  # not a retry of the tool's.
  $su_tech "exec vandrik-gateway -port $dev -baud $baud -listen 127.0.0.1:0 -timeout 3s $rs485" \
    </dev/null >/dev/null 2>/tmp/gateway.log &
  gateway=$!
  port=
  i=0
  while [ -z "$port" ] && [ $i -lt 600 ] && running $gateway; do
    port=$(sed -n 's/^vandrik-gateway: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' /tmp/gateway.log)
    [ -n "$port" ] || sleep 0.05
    i=$((i + 1))
  done
  if [ -z "$port" ]; then
    kill -KILL $gateway 2>/dev/null
    wait $gateway 2>/dev/null
    for what in status set stop; do
      echo "CHECK $name:gateway-$what FAIL"
      echo "  the gateway did not listen: $(cat /tmp/gateway.log)"
    done
    return
  fi
  via="-port tcp://127.0.0.1:$port -address $addr -timeout 5s"

  sync_host begin "$name:gateway-status"
  run vandrik status $via
  sync_host end "$name:gateway-status"
  judge "$name:gateway-status" "rc=0|$(relays $coils)|"

  # The first relay that is off, switched on: the host expects that one.
  relay=1
  while [ $relay -lt 4 ] && [ $(((coils >> (relay - 1)) & 1)) = 1 ]; do relay=$((relay + 1)); done
  sync_host begin "$name:gateway-set"
  run vandrik set $via -relay $relay -on -confirm
  sync_host end "$name:gateway-set"
  judge "$name:gateway-set" "rc=0|relay_$relay: on=true verified|"
  coils=$((coils | (1 << (relay - 1))))

  # Idle, it ends at once; bounded all the same, then killed.
  sync_host begin "$name:gateway-stop"
  kill -TERM $gateway
  i=0
  while running $gateway && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  running $gateway && kill -KILL $gateway
  wait $gateway 2>/dev/null  # no "Killed" on the console
  rc=$?
  sync_host end "$name:gateway-stop"
  out=
  err=$(cat /tmp/gateway.log)
  judge "$name:gateway-stop" "rc=0||vandrik-gateway: line $dev at $baud baud 8N1, timeout 3s, gap *$rs485_log
vandrik-gateway: listening on 127.0.0.1:$port
vandrik-gateway: client 127.0.0.1:* connected
*
vandrik-gateway: stopped on SIGTERM"
}

# A line that hands back every byte sent, as a 2-wire transceiver whose
# receiver stays on does: the echo is read back and compared with -echo,
# and without it the error says to try -echo.
echo_checks() {
  name=$1 dev=$2 baud=$3 addr=$4 coils=$(($5))
  line="-port $dev -baud $baud -address $addr -timeout 3s"

  # The echo read back is the request, byte for byte.
  sync_host begin "$name:echo"
  run vandrik status $line -echo -trace
  sync_host end "$name:echo"
  sent=$(sed -n 's/.*write request \([0-9a-f]*\)$/\1/p' /tmp/err)
  judge "$name:echo" "rc=0|$(relays $coils)|trace *ms open $dev $baud baud 8N1
trace *ms write request $sent
trace *ms echo $sent after *
trace *ms read *
trace *ms close $dev"

  sync_host begin "$name:echo-missing"
  run vandrik status $line
  sync_host end "$name:echo-missing"
  judge "$name:echo-missing" "rc=1||vandrik: *; the line echoes what is sent: try -echo"

  # The usual 2-wire board: RTS switched by the tool, the echo read back.
  if [ $((coils & 2)) = 0 ]; then on=-on on_word=true; else on='' on_word=false; fi
  sync_host begin "$name:echo-rs485"
  run vandrik set $line -relay 2 $on -confirm -echo -rs485 rts
  sync_host end "$name:echo-rs485"
  judge "$name:echo-rs485" "rc=0|relay_2: on=$on_word verified|"
  coils=$((coils ^ 2))
}

for m in $(cat /modules.order); do insmod /modules/"$m" || echo "insmod $m failed"; done
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done

# Devices as Debian's udev rules leave them.
while read -r name dev baud addr coils kind; do
  chgrp dialout "$dev" && chmod 660 "$dev"
done </etc/lines

if grep -q 'vandrik.mode=count' /proc/cmdline; then
  # One status over the FTDI adapter, after a first one that opens the
  # line from its boot-time state.
  read -r name dev baud addr coils kind </etc/lines
  run vandrik status -port "$dev" -baud "$baud" -address "$addr" -timeout 3s
  sync_host begin ftdi:count
  run vandrik status -port "$dev" -baud "$baud" -address "$addr" -timeout 3s
  sync_host end ftdi:count
  judge ftdi:count "rc=0|$(relays "$coils")|"
else
  # The list on descriptor 3: standard input stays the console.
  while read -r name dev baud addr coils kind <&3; do
    if [ "$kind" = echo ]; then
      echo_checks "$name" "$dev" "$baud" "$addr" "$coils"
      continue
    fi
    basic_checks "$name" "$dev" "$baud" "$addr" "$coils"
    # Before full_checks: a run killed there leaves the adapter's latency
    # timer as it had set it.
    if [ "$name" = ftdi ]; then ftdi_checks; fi
    if [ "$kind" = full ]; then full_checks "$name" "$dev" "$baud" "$addr"; fi
    rs485_checks "$name" "$dev" "$baud" "$addr" "$kind"
    if [ "$kind" = full ]; then gateway_checks "$name" "$dev" "$baud" "$addr"; fi
  done 3</etc/lines
fi
echo DONE
poweroff -f
