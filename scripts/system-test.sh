#!/usr/bin/env bash
# The system stage: the static arm64 vandrik on the arm64 target itself,
# Debian's own kernel booted under qemu-system-aarch64, driving simulators
# on the host through the kernel's real serial drivers:
#   ftdi   an FTDI USB adapter, driver ftdi_sio    (guest /dev/ttyUSB0)
#   16550  a PCI 16550 UART, driver 8250           (guest /dev/ttyS1)
#   pl011  the machine's PL011 UART, driver amba-pl011 (guest /dev/ttyAMA0)
# The guest (tests/system/init.sh) runs the commands, also through the
# arm64 vandrik-gateway in front of the FTDI adapter and the 16550, and
# judges what they print; the judge (tests/system/judge, system-judge of
# the release build) then judges what reached the host, from the files
# this script keeps:
# each simulator's transcript (the requests it took, at which moment, and
# its coils) and qemu's trace: the FTDI adapter's USB requests and
# transfers, and what the guest wrote into the PL011's and the 16550s'
# registers, so that the order of RTS and the bytes of each frame shows. A
# check passes only when both halves do.
#
#   scripts/system-test.sh                  all checks; ends "N passed, M failed"
#   scripts/system-test.sh --count-status   the USB control requests of one
#                                           status over the FTDI adapter
# With SYSTEM_TEST_KEEP=1 it leaves its files (transcripts, trace, and the
# rest the judge read: tests/system/judge/run.h) behind.
#
# Needs build/release (the simulator and the judge, built here if
# missing), build/arm64 (vandrik, vandrik-gateway) and build/guest
# (scripts/setup.sh fetches the kernel and busybox there).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=checks
case ${1:-} in
  "") ;;
  --count-status) mode=count ;;
  *) echo "usage: $0 [--count-status]" >&2; exit 2 ;;
esac

sim=build/release/tools/vandrik-sim/vandrik-sim
judge=build/release/tests/system/judge/system-judge
tool=build/arm64/tools/vandrik/vandrik
gateway=build/arm64/tools/vandrik-gateway/vandrik-gateway
guest=build/guest
# A guest that hangs is ended here, within the stage's 5 minutes: the
# guest's part takes 40 to 50 s (the probes most of it), also on busy cores
# at the real-time priority below; without it, 60 to 80 s with both cores
# busy.
bound=240

for f in "$sim" "$tool" "$gateway" "$guest/vmlinuz" "$guest/busybox" "$guest/modules.order"; do
  if [[ ! -e $f ]]; then
    echo "system: $f is missing (build release and arm64, and run scripts/setup.sh)" >&2
    exit 1
  fi
done
# scripts/test.sh builds the judge with the release build; a release build
# older than the judge gets it here.
if [[ ! -x $judge ]] && ! cmake --build build/release --target system-judge >&2; then
  echo "system: $judge is missing and did not build" >&2
  exit 1
fi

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
# SYSTEM_TEST_KEEP=1 keeps the initramfs, transcripts and trace, and the
# rest the judge read.
cleanup() {
  stop_qemu
  stop_simulators
  if [[ -n ${SYSTEM_TEST_KEEP:-} ]]; then echo "system: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The initramfs: busybox, the stripped vandrik and vandrik-gateway, the
# modules the FTDI adapter needs, the guest script as /init, a
# technician's account in group dialout, and the list of lines.
root=$scratch/root
mkdir -p "$root/bin" "$root/etc" "$root/modules"
cp "$guest/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
aarch64-linux-gnu-strip -o "$root/bin/vandrik" "$tool"
aarch64-linux-gnu-strip -o "$root/bin/vandrik-gateway" "$gateway"
cp "$guest"/modules/*.ko "$root/modules/"
cp "$guest/modules.order" "$root/modules.order"
install -m 755 tests/system/init.sh "$root/init"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'tech:x:1000:20:bench technician:/tmp:/bin/sh' \
  >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'dialout:x:20:tech' >"$root/etc/group"
printf '%s\n' "${lines[@]}" >"$scratch/lines"
cp "$scratch/lines" "$root/etc/lines"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$scratch/initrd.gz"

# One simulator per line, in a known state, recording everything.
for l in "${lines[@]}"; do
  read -r name _ baud addr coils kind <<<"$l"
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

# For the judge, in steps: at every SYNC, by tag, when it came and the line
# each transcript and the trace had reached.
note_positions() {
  local n file kept="$1: time $EPOCHREALTIME"$'\n'
  while read -r n file; do
    [[ $file == total ]] && continue
    kept+="$1: $file $n"$'\n'
  done < <(cd "$scratch" && wc -l -- *.transcript trace)
  printf '%s' "$kept" >>"$scratch/steps"
}
# And in console every line the guest printed, its verdicts among them.
exec {console}>"$scratch/console"
done_seen=
first_sync=
while IFS= read -r -u "$from_guest" raw; do
  text=${raw%$'\r'}
  printf '%s\n' "$text" >&"$console"
  case $text in
    "SYNC "*)
      first_sync=${first_sync:-$EPOCHREALTIME}
      note_positions "${text#SYNC }"
      echo go >&"$to_guest"
      ;;
    "CHECK "*" ok") ;;
    "CHECK "*" FAIL") echo "guest: $text" ;;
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

# What reached the host, judged from the files kept in $scratch.
exec {console}>&-
"$judge" "$mode" "$scratch"
