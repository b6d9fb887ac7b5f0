#!/usr/bin/env bash
# The system stage: the static arm64 vandrik on the arm64 target itself,
# Debian's own kernel booted under qemu-system-aarch64, driving simulators
# on the host through the kernel's real serial drivers:
#   ftdi   an FTDI USB adapter, driver ftdi_sio    (guest /dev/ttyUSB0)
#   16550  a PCI 16550 UART, driver 8250           (guest /dev/ttyS1)
#   pl011  the machine's PL011 UART, driver amba-pl011 (guest /dev/ttyAMA0)
# The guest (tests/system/init.sh) runs the commands and judges what they
# print; this script judges what reached the host: each simulator's
# transcript (the requests it took, at which moment, and its coils) and
# qemu's trace: the FTDI adapter's USB requests and transfers, and what
# the guest wrote into the PL011's and the 16550s' registers, so that the
# order of RTS and the bytes of each frame shows. A check passes only when
# both halves do.
#
#   scripts/system-test.sh                  all checks; ends "N passed, M failed"
#   scripts/system-test.sh --count-status   the USB control requests of one
#                                           status over the FTDI adapter
# With SYSTEM_TEST_KEEP=1 it leaves its files (transcripts, trace) behind.
#
# Needs build/release (the simulator), build/arm64 (vandrik) and
# build/guest (scripts/setup.sh fetches the kernel and busybox there).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=checks
case ${1:-} in
  "") ;;
  --count-status) mode=count ;;
  *) echo "usage: $0 [--count-status]" >&2; exit 2 ;;
esac

sim=build/release/tools/vandrik-sim/vandrik-sim
tool=build/arm64/tools/vandrik/vandrik
guest=build/guest
# A guest that hangs is ended here, within the stage's 5 minutes: the
# guest's part takes 40 to 50 s (the probes most of it), also on busy cores
# at the real-time priority below; without it, 60 to 80 s with both cores
# busy.
bound=240

for f in "$sim" "$tool" "$guest/vmlinuz" "$guest/busybox" "$guest/modules.order"; do
  if [[ ! -e $f ]]; then
    echo "system: $f is missing (build release and arm64, and run scripts/setup.sh)" >&2
    exit 1
  fi
done

# The data lines: name, guest device, the simulator's rate, unit address
# and starting coils, and the checks the line gets ("full" or "basic": the
# PL011 gets status and set only, as it never passes its speed on to the
# host, and the simulator there must stay at the 115200 qemu gives it;
# both then get the RS-485 checks). "echo": a second PCI 16550 whose
# simulator hands back every byte, for the echo checks alone.
lines=(
  "ftdi /dev/ttyUSB0 19200 7 0x05 full"
  "16550 /dev/ttyS1 38400 9 0x0a full"
  "16550-echo /dev/ttyS2 38400 5 0x06 echo"
  "pl011 /dev/ttyAMA0 115200 1 0x03 basic"
)
# Which driver each line's device has, for reading qemu's trace.
declare -A driver=()
for l in "${lines[@]}"; do
  read -r name dev _ <<<"$l"
  case $dev in
    /dev/ttyUSB*) driver[$name]=ftdi ;;
    /dev/ttyS*) driver[$name]=16550 ;;
    /dev/ttyAMA*) driver[$name]=pl011 ;;
  esac
done

# The checks, in the order the guest runs them.
checks=()
if [[ $mode == count ]]; then
  checks=(ftdi:count)
else
  for l in "${lines[@]}"; do
    read -r name _ _ _ _ kind <<<"$l"
    if [[ $kind == echo ]]; then
      checks+=("$name:echo" "$name:echo-missing" "$name:echo-rs485")
      continue
    fi
    checks+=("$name:status" "$name:trace" "$name:set")
    if [[ $name == ftdi ]]; then checks+=(ftdi:custom-rate ftdi:low-latency); fi
    if [[ $kind == full ]]; then
      checks+=("$name:set-temporary" "$name:sequence-sigint" "$name:probe" "$name:busy"
        "$name:after-sigkill")
    fi
    checks+=("$name:rs485-status" "$name:rs485-rts" "$name:rs485-rts-inverted"
      "$name:rs485-kernel" "$name:rs485-probe")
  done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vandrik-system.XXXXXX")
qemu_pid=
sim_pids=()
stop_qemu() {
  if [[ -n $qemu_pid ]]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
  fi
}
# SIGTERM makes a simulator write its final coils and remove its link.
stop_simulators() {
  local pid
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sim_pids=()
}
# SYSTEM_TEST_KEEP=1 keeps the initramfs, transcripts and trace.
cleanup() {
  stop_qemu
  stop_simulators
  if [[ -n ${SYSTEM_TEST_KEEP:-} ]]; then echo "system: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The initramfs: busybox, the stripped vandrik, the modules the FTDI
# adapter needs, the guest script as /init, a technician's account in
# group dialout, and the list of lines.
root=$scratch/root
mkdir -p "$root/bin" "$root/etc" "$root/modules"
cp "$guest/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
aarch64-linux-gnu-strip -o "$root/bin/vandrik" "$tool"
cp "$guest"/modules/*.ko "$root/modules/"
cp "$guest/modules.order" "$root/modules.order"
install -m 755 tests/system/init.sh "$root/init"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'tech:x:1000:20:bench technician:/tmp:/bin/sh' \
  >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'dialout:x:20:tech' >"$root/etc/group"
printf '%s\n' "${lines[@]}" >"$root/etc/lines"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$scratch/initrd.gz"

# One simulator per line, in a known state, recording everything.
declare -A start_coils=()
for l in "${lines[@]}"; do
  read -r name _ baud addr coils kind <<<"$l"
  start_coils[$name]=$coils
  flags=(-baud "$baud" -coils "$coils")
  # Where probe is checked the module reports its address the Diustou way.
  if [[ $kind == full ]]; then flags+=(-diustou -diustou-address "$addr"); else flags+=(-address "$addr"); fi
  if [[ $kind == echo ]]; then flags+=(-echo); fi
  "$sim" -link "$scratch/$name" -transcript "$scratch/$name.transcript" "${flags[@]}" &
  sim_pids+=($!)
done
for l in "${lines[@]}"; do
  read -r name _ <<<"$l"
  for _ in $(seq 100); do [[ -e $scratch/$name ]] && break; sleep 0.05; done
  if [[ ! -e $scratch/$name ]]; then echo "system: the $name simulator did not start" >&2; exit 1; fi
done

# qemu's UARTs (the 16550s, the PL011) hand the guest's bytes to the host
# one write each, as the guest's driver fills the FIFO: when the host
# preempts qemu mid-frame, the simulator sees a silence of more than 3.5
# characters inside a request and drops it, as a Modbus module would. On
# busy cores that happened to one request in five. A real-time priority
# (the lowest) keeps other programs from preempting qemu; qemu idles while
# the guest waits, so it takes little. Without the privilege, as is.
realtime=()
if chrt -r 1 true 2>/dev/null; then realtime=(chrt -r 1); fi

# The console is the guest's ttyS0 (the first PCI 16550); the guest waits
# for an answer on it at each SYNC line.
mkfifo "$scratch/to-guest"
exec {to_guest}<>"$scratch/to-guest"
: >"$scratch/trace"
exec {from_guest}< <(exec "${realtime[@]}" timeout -k 5 "$bound" qemu-system-aarch64 \
  -M virt -cpu cortex-a53 -smp 1 -m 512 -display none -monitor none -no-reboot -nic none \
  -kernel "$guest/vmlinuz" -initrd "$scratch/initrd.gz" \
  -append "console=ttyS0 loglevel=1 panic=-1 vandrik.mode=$mode" \
  -chardev stdio,id=con,signal=off -device pci-serial,chardev=con \
  -chardev serial,id=s1,path="$scratch/16550" -device pci-serial,chardev=s1 \
  -chardev serial,id=s2,path="$scratch/16550-echo" -device pci-serial,chardev=s2 \
  -device qemu-xhci,id=xhci \
  -chardev serial,id=u0,path="$scratch/ftdi" -device usb-serial,chardev=u0,bus=xhci.0,port=1 \
  -chardev serial,id=a0,path="$scratch/pl011" -serial chardev:a0 \
  -trace "usb_serial_*,file=$scratch/trace" -trace "usb_xhci_xfer_start,file=$scratch/trace" \
  -trace "usb_xhci_xfer_success,file=$scratch/trace" -trace "pl011_write,file=$scratch/trace" \
  -trace "serial_write,file=$scratch/trace" \
  <"$scratch/to-guest" 2>"$scratch/qemu.err")
qemu_pid=$!
booted_at=$EPOCHREALTIME

# between VAR T1 T2: sets VAR to the time from one EPOCHREALTIME to
# another, in tenths of a second, for the reader.
between() {
  local us=$((10#${3//[.,]/} - 10#${2//[.,]/}))  # the point is the locale's
  printf -v "$1" '%d.%d s' $((us / 1000000)) $((us / 100000 % 10))
}

# Where each transcript and the trace stand at every SYNC, by tag, and when.
declare -A at=() guest_verdict=() when=()
note_positions() {
  local n file kept=''
  when[$1]=$EPOCHREALTIME
  while read -r n file; do
    [[ $file == total ]] && continue
    at["$1/${file%.transcript}"]=$n
    kept+="$1: $file $n"$'\n'
  done < <(cd "$scratch" && wc -l -- *.transcript trace)
  # For a look at the kept files: the line each had reached.
  printf '%s' "$kept" >>"$scratch/steps"
}
done_seen=
first_sync=
while IFS= read -r -u "$from_guest" raw; do
  text=${raw%$'\r'}
  case $text in
    "SYNC "*)
      first_sync=${first_sync:-$EPOCHREALTIME}
      note_positions "${text#SYNC }"
      echo go >&"$to_guest"
      ;;
    "CHECK "*" ok" | "CHECK "*" FAIL")
      read -r _ check verdict <<<"$text"
      guest_verdict[$check]=$verdict
      [[ $verdict == ok ]] || echo "guest: $text"
      ;;
    DONE) done_seen=$EPOCHREALTIME ;;
    *) echo "guest: $text" ;;
  esac
done
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
if [[ -z $done_seen ]]; then
  echo "system: the guest did not finish (qemu exit status $qemu_status)" >&2
  sed 's/^/qemu: /' "$scratch/qemu.err" >&2
fi
stop_simulators
if [[ -n $first_sync && -n $done_seen ]]; then
  boot='' run=''
  between boot "$booted_at" "$first_sync"
  between run "$first_sync" "$done_seen"
  echo "system: qemu start to the first check $boot, the checks $run"
fi

# --- What reached the host -------------------------------------------------
# Read once into arrays: the judging below forks little, as every fork
# counts on a loaded machine.

# replay FILE START: for line 0 (before the first) and each line of a
# transcript, "COILS WRITE": the simulator's coils after that line (the
# starting coils with every write it took applied), and the write taken
# there as RELAY=0|1 (relay from 1), or "-".
replay() {
  awk -v start="$2" '
    function hex(s, i, v) {
      v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    function coils() { return sprintf("%02x", bit[1] + 2 * bit[2] + 4 * bit[3] + 8 * bit[4]) }
    BEGIN {
      c = hex(substr(start, 3))
      for (r = 1; r <= 4; r++) { bit[r] = c % 2; c = int(c / 2) }
      print coils(), "-"
    }
    {
      w = "-"
      if ($1 == "rx" && substr($3, 3, 2) == "05") {
        r = hex(substr($3, 5, 4)) + 1
        bit[r] = substr($3, 9, 4) == "ff00"
        w = r "=" bit[r]
      }
      print coils(), w
    }' "$1"
}
declare -A coils_after=() write_at=()
replay_ok=1
for l in "${lines[@]}"; do
  read -r name _ <<<"$l"
  declare -n transcript=transcript_${name//-/_}
  mapfile -t transcript <"$scratch/$name.transcript"
  n=0
  while read -r c w; do
    coils_after[$name/$n]=$c
    write_at[$name/$n]=$w
    n=$((n + 1))
  done < <(replay "$scratch/$name.transcript" "${start_coils[$name]}")
  # The replay must account for the coils the simulator ended with.
  final=${transcript[-1]:-}
  if [[ $final != "coils ${coils_after[$name/${#transcript[@]}]}" ]]; then
    echo "system: $name: the simulator ended with \"${final}\"; its writes give ${coils_after[$name/${#transcript[@]}]}" >&2
    replay_ok=
  fi
  unset -n transcript
done
mapfile -t trace <"$scratch/trace"

# observe NAME CHECK: sets seg (the transcript lines of line NAME during
# CHECK, each ending in a newline), wrote (the writes its simulator took
# then, "RELAY=0|1 ..."), and before and after (its coils at either end).
observe() {
  local -n t=transcript_${1//-/_}
  local b=${at[begin $2/$1]} e=${at[end $2/$1]} i
  seg='' wrote=''
  for ((i = b; i < e; i++)); do
    seg+=${t[i]}$'\n'
    [[ ${write_at[$1/$((i + 1))]} == - ]] || wrote+="${write_at[$1/$((i + 1))]} "
  done
  before=${coils_after[$1/$b]} after=${coils_after[$1/$e]}
}
# latency_timer FROM TO: the values the FTDI latency timer was set to
# (control request 0x4009) in trace lines FROM+1..TO, in decimal.
latency_timer() {
  local i re='control 0x4009, value 0x([0-9a-f]+)'
  for ((i = $1; i < $2; i++)); do
    [[ ${trace[i]} =~ $re ]] && echo $((16#${BASH_REMATCH[1]}))
  done
  return 0
}

# direction CHECK SEND HOW: the order of RTS and the bytes sent on the
# check's line, from qemu's trace of the step, against the frames its
# simulator took then ($seg). SEND is the RTS level while sending (1:
# asserted). Each frame must be sent whole between a switch of RTS to send
# and the switch back, the switch back made by the tool (by RTS alone: the
# close's hang-up drops DTR with it), and each frame the simulator took
# must be the bytes between one such pair of switches. HOW: "all", and
# every byte sent reached the simulator, taken or not (on busy cores a
# preempted qemu can leave a gap inside a frame, and the simulator drops
# it as a module would: the tool's retry must then be there too);
# "taken", only those taken are looked for (a probe sends at rates the
# simulator cannot read); "none", no byte was sent at all.
# What the trace shows of each line:
#   pl011  pl011_write to UARTCR (0x30): bit 11 RTS, bit 10 DTR (set:
#          asserted); to UARTDR (0x00): a byte sent
#   16550  serial_write to MCR (4): bit 1 RTS, bit 0 DTR; to THR (0) while
#          LCR (3) has DLAB (bit 7) clear: a byte sent. The console is a
#          16550 too and the event does not say which: the console is quiet
#          during a step but for its closing "SYNC end" line, taken off the
#          end of the step here
#   ftdi   usb_serial_handle_control 0x4001: value = mask << 8 | levels,
#          RTS 0x2, DTR 0x1; the bytes go as bulk OUT transfers (epid 4),
#          whose lengths the trace has
# Prints a summary; fails with the reason.
direction() {
  local check=$1 send=$2 how=$3 name=${1%%:*} line frames='' received=''
  while IFS= read -r line; do
    case $line in
      "rx-clear "*) frames+="${line#rx-clear } " received+=${line#rx-clear } ;;
      "rx "[0-9]*) read -r _ _ line _ <<<"$line" && frames+="$line " received+=$line ;;
      "rx-ignored "*) read -r _ line _ <<<"$line" && received+=$line ;;
    esac
  done <<<"$seg"
  awk -v from="${at[begin $check/trace]}" -v to="${at[end $check/trace]}" \
    -v driver="${driver[$name]}" -v send="$send" -v how="$how" -v frames="$frames" \
    -v received="$received" -v console="SYNC end $check" '
    function hexval(s, i, v) {
      s = tolower(s)
      sub(/^0x/, "", s)
      v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    function bit(v, n) { return int(v / 2 ^ n) % 2 }
    # Events: "m" RTS, DTR (-1: left as it was); "s" a transfer out starts;
    # "b" bytes sent, as hex (UARTs) or a count (ftdi).
    function add(kind, a, b) { n++; ev[n] = kind; ea[n] = a; eb[n] = b }
    function fail(why) { print why; failed = 1; exit 1 }
    NR <= from { next }
    NR > to { exit }
    driver == "pl011" && $1 == "pl011_write" {
      a = hexval($3); v = hexval($5)
      if (a == 48) add("m", bit(v, 11), bit(v, 10))
      else if (a == 0) add("b", sprintf("%02x", v % 256), 1)
    }
    driver == "16550" && $1 == "serial_write" {
      a = hexval($4); v = hexval($6)
      if (a == 3) dlab = bit(v, 7)
      else if (a == 4) add("m", bit(v, 1), bit(v, 0))
      else if (a == 0 && !dlab) add("b", sprintf("%02x", v), 1)
    }
    driver == "ftdi" && $1 == "usb_serial_handle_control" && $6 == "0x4001," {
      v = hexval($8); mask = int(v / 256)
      if (bit(mask, 1)) add("m", bit(v, 1), bit(mask, 0) ? bit(v, 0) : -1)
    }
    driver == "ftdi" && $1 == "usb_xhci_xfer_start" && $6 == "4," { out[$2] = 1; add("s", "", 0) }
    driver == "ftdi" && $1 == "usb_xhci_xfer_success" && ($2 in out) {
      delete out[$2]
      add("b", "", $4 + 0)
    }
    END {
      if (failed) exit 1
      if (driver == "16550") {
        for (i = 32; i < 127; i++) ord[sprintf("%c", i)] = i
        tail = ""
        for (i = 1; i <= length(console); i++) tail = tail sprintf("%02x", ord[substr(console, i, 1)])
        tail = tail "0d0a"
        for (k = length(tail) / 2; k > 0; k--) {
          if (ev[n] != "b" || ea[n] != substr(tail, 2 * k - 1, 2))
            fail("the 16550s wrote more than the tool and the SYNC line on the console")
          n--
        }
      }
      sending = 0; periods = 0; dtr = -1; rts = -1; changes = 0
      for (i = 1; i <= n; i++) {
        if (ev[i] == "m") {
          if (rts >= 0 && ea[i] != rts) changes++
          rts = ea[i]
          dtrMoved = eb[i] >= 0 && dtr >= 0 && eb[i] != dtr
          if (eb[i] >= 0) dtr = eb[i]
          if (ea[i] == send && !sending) {
            sending = 1; sent = ""; count = 0
          } else if (ea[i] != send && sending) {
            sending = 0
            if (count == 0) continue
            periods++
            if (dtrMoved) fail("RTS went back after frame " periods " only with DTR, as the close drops them")
            frame[periods] = driver == "ftdi" ? count : sent
          }
        } else {
          if (!sending) {
            what = ev[i] == "s" ? "a bulk transfer" : driver == "ftdi" ? eb[i] " bytes" : "byte " ea[i]
            if (periods == 0) fail(what " went out before RTS was switched to send")
            fail(what " went out with RTS at receive, after frame " periods)
          }
          sent = sent ea[i]; count += eb[i]
        }
      }
      if (sending && count > 0) fail("RTS still at send after frame " periods + 1)
      taken = split(frames, want, " ")
      for (j = 1; j <= taken; j++) if (driver == "ftdi") want[j] = length(want[j]) / 2
      if (how == "none") {
        if (periods > 0 || taken > 0) fail(periods " frames sent, " taken " taken: want none")
        print "nothing sent"
        exit 0
      }
      if (taken == 0) fail("the simulator took no frame")
      j = 1
      for (i = 1; i <= periods && j <= taken; i++) if (frame[i] == want[j]) j++
      if (j <= taken) fail("frame " (driver == "ftdi" ? "of " want[j] " bytes " : want[j] " ") \
        "taken but not sent on its own between RTS switches")
      if (how == "all") {
        all = driver == "ftdi" ? 0 : ""
        for (i = 1; i <= periods; i++) all = driver == "ftdi" ? all + frame[i] : all frame[i]
        if (driver == "ftdi" ? all != length(received) / 2 : all != received)
          fail("sent between RTS switches: " all (driver == "ftdi" ? " bytes" : "") "; the simulator got " \
            (driver == "ftdi" ? length(received) / 2 " bytes" : received))
      }
      printf "%d frame%s on %s own between RTS to send and back; RTS changed %d times in the step\n",
        periods, periods == 1 ? "" : "s", periods == 1 ? "its" : "their", changes
    }' "$scratch/trace"
}

# handed_back: every request the simulator took in the step ($seg), and
# the parser-clear sequences, went straight back to the guest unchanged
# (the transcript's echo line after it).
handed_back() {
  local line taken=''
  while IFS= read -r line; do
    case $line in
      "rx-clear "*) taken=${line#rx-clear } ;;
      "rx "[0-9]*) read -r _ _ taken _ <<<"$line" ;;
      "echo "*)
        [[ -z $taken || $line == "echo $taken" ]] || { echo "took $taken, handed back ${line#echo }"; return 1; }
        taken=''
        ;;
      *) [[ -z $taken ]] || { echo "took $taken, did not hand it back"; return 1; } ;;
    esac
  done <<<"$seg"
  [[ -z $taken ]] || { echo "took $taken, did not hand it back"; return 1; }
}

# host_check NAME: the host's half of a check; prints why when it fails.
# Run in a subshell of its own; it forks little else, as every fork counts
# on busy cores.
host_check() {
  local check=$1 name=${1%%:*} what=${1#*:} seg before after wrote tag
  for tag in "begin $check" "end $check"; do
    if [[ -z ${at[$tag/trace]:-} || -z ${at[$tag/$name]:-} ]]; then
      echo "no SYNC $tag from the guest"
      return 1
    fi
  done
  observe "$name" "$check"
  local read_taken=$'(^|\n)rx [0-9]+ ..01'
  case $what in
    status | trace | after-sigkill | count)
      # The read reached the simulator and nothing was written.
      [[ $seg =~ $read_taken ]] || { echo "no read request taken"; return 1; }
      [[ -z $wrote ]] || { echo "relays written: $wrote"; return 1; }
      ;;
    set)
      [[ $after == $(printf '%02x' $((0x$before ^ 8))) ]] ||
        { echo "coils $before -> $after, want relay 4 switched"; return 1; }
      ;;
    set-temporary)
      local was=$(((0x$before) & 1))
      [[ $wrote == "1=$((1 - was)) 1=$was " ]] ||
        { echo "writes: ${wrote:-none}, want relay 1 switched and back"; return 1; }
      [[ $after == "$before" ]] || { echo "coils $before -> $after"; return 1; }
      ;;
    sequence-sigint)
      [[ " $wrote" == *" 1=1 "* ]] || { echo "relay 1 was never switched ON"; return 1; }
      [[ $after == "$before" ]] || { echo "coils $before -> $after, want the originals"; return 1; }
      ;;
    probe)
      # Bytes at a wrong rate ("rx-ignored HEX baud") prove the guest's rate
      # changes reached the host.
      [[ $seg == *" baud"$'\n'* ]] || { echo "no request met a wrong rate"; return 1; }
      [[ $'\n'$seg == *$'\n'"rx "* ]] || { echo "no request taken"; return 1; }
      ;;
    busy)
      # The refused run sent nothing: every request taken would be its.
      [[ $'\n'$seg != *$'\n'"rx "* ]] || { echo "a request was taken: $seg"; return 1; }
      ;;
    custom-rate)
      local i found=
      for ((i = ${at[begin $check/trace]}; i < ${at[end $check/trace]}; i++)); do
        [[ ${trace[i]} == usb_serial_set_baud*" 12345" ]] && found=1
      done
      [[ -n $found ]] || { echo "no usb_serial_set_baud 12345 in the trace"; return 1; }
      ;;
    low-latency)
      # The latency timer as it was before (the last one set; 16 ms, the
      # driver's default, if none was), 1 during the attempt, then back.
      local previous seen
      previous=$(latency_timer 0 "${at[begin $check/trace]}" | tail -n 1)
      previous=${previous:-16}
      seen=$(latency_timer "${at[begin $check/trace]}" "${at[end $check/trace]}" | tr '\n' ' ')
      [[ $seen =~ (^|\ )1\ (.*\ )?$previous\ $ ]] ||
        { echo "latency timer set to: ${seen:-nothing}, want 1 then $previous"; return 1; }
      ;;
    rs485-status)
      [[ $seg =~ $read_taken ]] || { echo "no read request taken"; return 1; }
      [[ -z $wrote ]] || { echo "relays written: $wrote"; return 1; }
      direction "$check" 1 all
      ;;
    rs485-rts | rs485-rts-inverted | echo-rs485)
      [[ $after == $(printf '%02x' $((0x$before ^ 2))) ]] ||
        { echo "coils $before -> $after, want relay 2 switched"; return 1; }
      if [[ $what == echo-* ]]; then handed_back || return 1; fi
      if [[ $what == *-inverted ]]; then direction "$check" 0 all; else direction "$check" 1 all; fi
      ;;
    rs485-kernel)
      if [[ ${driver[$name]} == pl011 ]]; then
        # Two status reads; the PL011 clears its RTS bit while sending
        # under RTS_ON_SEND, the polarity the guest found.
        [[ $seg =~ $read_taken.*$read_taken ]] || { echo "not two read requests taken"; return 1; }
        [[ -z $wrote ]] || { echo "relays written: $wrote"; return 1; }
        direction "$check" 0 all
      else
        [[ -z $seg ]] || { echo "the simulator got: $seg"; return 1; }
        direction "$check" 1 none
      fi
      ;;
    rs485-probe)
      [[ $'\n'$seg == *$'\n'"rx "* ]] || { echo "no request taken"; return 1; }
      if [[ ${driver[$name]} == pl011 ]]; then
        direction "$check" 0 taken
      else
        [[ $seg == *" baud"$'\n'* ]] || { echo "no request met a wrong rate"; return 1; }
        direction "$check" 1 taken
      fi
      ;;
    echo | echo-missing)
      # The request reached the simulator, which handed it back as it came.
      [[ $seg =~ $read_taken ]] || { echo "no read request taken"; return 1; }
      [[ -z $wrote ]] || { echo "relays written: $wrote"; return 1; }
      handed_back || return 1
      ;;
    *) echo "unknown check"; return 1 ;;
  esac
}

passed=0
failed=0
for check in "${checks[@]}"; do
  why='' seen=''
  if [[ ${guest_verdict[$check]:-} != ok ]]; then
    why="guest: ${guest_verdict[$check]:-never ran}"
  elif [[ -z $replay_ok ]]; then
    why="the transcripts do not add up"
  elif ! why=$(host_check "$check"); then
    why="host: $why"
  else
    # What the host saw, where it says.
    seen=${why:+: $why}
    why=
  fi
  if [[ -z $why ]]; then
    passed=$((passed + 1))
    took=''
    between took "${when[begin $check]}" "${when[end $check]}"
    echo "system: ok: $check ($took)$seen"
  else
    failed=$((failed + 1))
    echo "system: FAILED: $check: $why"
  fi
done

# What one status costs on the USB: the control requests between the
# SYNCs around it, in order, as request and value.
count_check=ftdi:low-latency
[[ $mode == count ]] && count_check=ftdi:count
if [[ -n ${at[end $count_check/trace]:-} ]]; then
  re='usb_serial_handle_control .*control (0x[0-9a-f]+), value (0x[0-9a-f]+)'
  requests=()
  for ((i = ${at[begin $count_check/trace]}; i < ${at[end $count_check/trace]}; i++)); do
    [[ ${trace[i]} =~ $re ]] && requests+=("${BASH_REMATCH[1]} ${BASH_REMATCH[2]}")
  done
  list=$(printf '%s, ' "${requests[@]}")
  echo "system: one status over the FTDI adapter: ${#requests[@]} USB control requests: ${list%, }"
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
