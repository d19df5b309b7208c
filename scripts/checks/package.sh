#!/usr/bin/env bash
# The Debian package: builds it (scripts/package-linux: the linux-release
# preset, the package's targets only), runs lintian (an error fails the
# check), checks that every library the programs link or load at run time is
# covered by the package's dependencies, lets apt resolve those dependencies
# both on this machine and as a fresh Debian 12 would see them, and, as root,
# installs it for real, runs the installed programs and removes it again,
# with every package the installation pulled in, so the machine is as it
# was. Not root: the installation is skipped (CI runs as root).
#
# Needs the display that scripts/test starts (DISPLAY, a bare Xvfb) and its
# PulseAudio server (PULSE_SERVER).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/build/package"
work="$root/build/package-check"
status=0
fail() { echo "package.sh: FAILED: $*"; status=1; }
# What each step costs, for the run's log (CI time is tight).
mark=0
took() { echo "($1: $((SECONDS - mark)) s)"; mark=$SECONDS; }

rm -rf "$work"
mkdir -p "$work"
"$root/scripts/package-linux" "$out" >"$work/package-linux.log" 2>&1 || {
  tail -50 "$work/package-linux.log"; echo "package.sh: the package did not build"; exit 1; }
deb=$(tail -1 "$work/package-linux.log")
echo "package: ${deb#"$root"/} ($(du -k "$deb" | cut -f1) KiB)"
took "build"
dpkg-deb -f "$deb" Depends Recommends

# ---- lintian ------------------------------------------------------------------
# Info tags too, so the report shows everything; only an error fails.
lintian --fail-on error --tag-display-limit 0 -I "$deb" >"$work/lintian.log" 2>&1
lintian_rc=$?
grep -v 'running with root privileges' "$work/lintian.log" | sed 's/^/lintian: /'
echo "lintian: exit $lintian_rc ($(grep -c '^E: ' "$work/lintian.log") errors, $(grep -c '^W: ' "$work/lintian.log") warnings)"
[ $lintian_rc -eq 0 ] || fail "lintian reports errors"
took "lintian"

# ---- contents -----------------------------------------------------------------
tree="$work/contents"
dpkg-deb -x "$deb" "$tree"
for f in usr/bin/divadir usr/bin/divadir-cli usr/share/applications/divadir.desktop \
         usr/share/doc/divadir/copyright usr/share/doc/divadir/changelog.Debian.gz; do
  [ -f "$tree/$f" ] || fail "the package has no /$f"
done
desktop-file-validate "$tree/usr/share/applications/divadir.desktop" || fail "the desktop entry is not valid"
for s in 16 22 24 32 48 64 128 256; do
  icon="$tree/usr/share/icons/hicolor/${s}x${s}/apps/divadir.png"
  file -b "$icon" 2>/dev/null | grep -q "PNG image data, $s x $s," || fail "no ${s}x${s} PNG icon: $(file -b "$icon" 2>&1)"
done

# ---- dependencies ---------------------------------------------------------------
# Every shared library the programs use must come from a package the .deb
# depends on, directly or through that package's own dependencies: the ones
# they link (their NEEDED entries, which dpkg-shlibdeps also reads) and the
# ones they open themselves at run time (libopus, libsrt, libVLC, ...),
# which dpkg-shlibdeps cannot see; those are named by string literals in the
# Linux sources. A library that no installed package provides is an
# alternative the program tries when the first is missing (libsrt-gnutls);
# it is listed.
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
# shellcheck disable=SC2086
covered=$(printf '%s\n' $depends
          apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
            --no-enhances $depends 2>/dev/null | sed -nE 's/^ *\|?(Pre)?Depends: <?([^ >:]+).*/\2/p')
linked=$(for p in "$tree/usr/bin/divadir" "$tree/usr/bin/divadir-cli"; do
           objdump -p "$p" | awk '$1 == "NEEDED" {print $2}'; done | sort -u)
loaded=$(grep -rhoE --exclude='*_win.*' '"lib[A-Za-z0-9_+-]+\.so(\.[0-9]+)+"' "$root/src" | tr -d '"' | sort -u)
[ -n "$linked" ] || fail "no linked libraries found in the programs"
[ -n "$loaded" ] || fail "no run-time library names found in the sources"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# One query for all: "package:arch[, ...]: /path/libname".
owners=$(for so in $linked $loaded; do echo "*/$multiarch/$so"; done | xargs dpkg-query -S 2>/dev/null | grep -v '^diversion')
for so in $linked $loaded; do
  owner=$(printf '%s\n' "$owners" | awk -v p="/$multiarch/$so" 'substr($0, length($0) - length(p) + 1) == p' \
          | head -1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    echo "library $so: no installed package has it (an alternative the program tries)"
  elif ! printf '%s\n' "$covered" | grep -qx "$owner"; then
    fail "the programs use $so (package $owner), which the package's dependencies do not bring"
  fi
done
echo "libraries linked: $(echo $linked)"
echo "libraries opened at run time: $(echo $loaded)"

# apt resolves the dependencies on this machine (as root the installation
# below does it for real)...
if [ "$(id -u)" -ne 0 ]; then
  apt-get install --simulate "$deb" >"$work/apt-simulate.log" 2>&1 || {
    cat "$work/apt-simulate.log"; fail "apt-get install --simulate refuses the package"; }
fi
# ...and from Debian's archive alone, as on a machine with nothing installed:
# an empty package database makes apt pick the whole dependency closure from
# the package lists (apt-get update), so a dependency, or a version of one,
# that Debian 12 does not have fails here even when this machine has it.
if ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
  : >"$work/empty-status"
  apt-get install --simulate -o Dir::State::status="$work/empty-status" "$deb" >"$work/apt-fresh.log" 2>&1 || {
    tail -30 "$work/apt-fresh.log"; fail "apt cannot resolve the dependencies from the archive alone"; }
  grep -q '^Inst divadir ' "$work/apt-fresh.log" || fail "apt would not install divadir on a fresh machine"
  echo "apt, fresh machine: $(grep -c '^Inst ' "$work/apt-fresh.log") packages to install, divadir among them"
else
  echo "apt has no package lists (apt-get update never ran): the fresh-machine resolution is skipped"
fi
took "contents and dependencies"

# ---- installed for real -----------------------------------------------------------
installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' | awk '$1 == "installed" {print $2}' | sort
}

# The installed programs from their installed paths, as a user starts them:
# a fresh home, nothing of ours in the environment.
run_installed() {
  local dir="$work/run"
  mkdir -p "$dir/home" "$dir/tmp"
  local env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$dir/home" TMPDIR="$dir/tmp" LANG=C.UTF-8)
  [ -n "${DISPLAY:-}" ] && env+=(DISPLAY="$DISPLAY")
  [ -n "${PULSE_SERVER:-}" ] && env+=(PULSE_SERVER="$PULSE_SERVER")
  local rc

  "${env[@]}" timeout 30 /usr/bin/divadir-cli --help >"$dir/cli-help.out" 2>&1
  rc=$?
  if [ $rc -eq 2 ] && grep -q '^uso: divadir-cli run' "$dir/cli-help.out"; then
    echo "divadir-cli --help: the usage, exit 2"
  else
    cat "$dir/cli-help.out"; fail "divadir-cli --help: exit $rc, not the usage with exit 2"
  fi

  "${env[@]}" timeout 30 /usr/bin/divadir-cli devices >"$dir/cli-devices.out" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    cat "$dir/cli-devices.out"; fail "divadir-cli devices: exit $rc"
  elif [ -n "${PULSE_SERVER:-}" ] && ! grep -q 'sonvale_a' "$dir/cli-devices.out"; then
    cat "$dir/cli-devices.out"; fail "divadir-cli devices does not list the test sound server's sink sonvale_a"
  else
    echo "divadir-cli devices: exit 0, $(wc -l <"$dir/cli-devices.out") lines"
  fi

  # The window program: it either opens its window, which must close when
  # asked as its close box would ask, or (a build without a window on Linux)
  # says so and ends. Either way within a bound, leaving no runtime folder.
  if [ -z "${DISPLAY:-}" ]; then
    fail "no DISPLAY: run under scripts/test, or start a private Xvfb (scripts/lib/services.sh)"
    return
  fi
  "${env[@]}" /usr/bin/divadir >"$dir/divadir.out" 2>&1 &
  local pid=$! wid="" ended=0 i
  for i in $(seq 1 150); do
    if ! kill -0 "$pid" 2>/dev/null; then ended=1; break; fi
    wid=$(xdotool search --onlyvisible --pid "$pid" --name '^DI Vadir Sonvale$' 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.2
  done
  if [ -n "$wid" ]; then
    sleep 1
    import -window root "$dir/divadir.png" 2>/dev/null || true
    python3 "$root/scripts/lib/x_close_window.py" "$wid" || fail "could not ask the window to close"
    for i in $(seq 1 75); do
      kill -0 "$pid" 2>/dev/null || { ended=1; break; }
      sleep 0.2
    done
    if [ $ended -eq 0 ]; then
      kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
      fail "divadir did not end within 15 s of its window being closed"
      return
    fi
    wait "$pid"; rc=$?
    [ $rc -eq 0 ] || { cat "$dir/divadir.out"; fail "divadir ended with $rc after its window was closed"; }
    [ -f "$dir/home/.config/Sonvale/DIVadir/config.ini" ] || fail "divadir did not save config.ini on close"
    echo "divadir: its window came up (screenshot ${dir#"$root"/}/divadir.png) and it ended with $rc when it was closed"
  elif [ $ended -eq 1 ]; then
    wait "$pid"; rc=$?
    if [ $rc -eq 0 ] && grep -q 'A janela do DI Vadir ainda não existe neste sistema' "$dir/divadir.out"; then
      echo "divadir: this build has no window on Linux; it says so and ends: $(head -1 "$dir/divadir.out")"
    else
      cat "$dir/divadir.out"; fail "divadir ended with $rc without a window"
    fi
  else
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    cat "$dir/divadir.out"; fail "divadir neither showed its window nor ended within 30 s"
    return
  fi
  if [ -n "$(ls -A "$dir/tmp")" ]; then
    ls -la "$dir/tmp"; fail "divadir left files in its temporary folder"
  fi
}

if [ "$(id -u)" -ne 0 ]; then
  echo "package.sh: not root, so the package is not installed on this machine (CI runs as root)"
elif dpkg-query -W -f='${db:Status-Status}' divadir 2>/dev/null | grep -qx installed; then
  fail "a divadir package is already installed here; remove it (apt-get remove divadir) so the check can install its own and remove it again"
else
  installed_packages >"$work/packages-before"
  removed=0
  remove_package() {
    [ $removed -eq 0 ] || return 0
    removed=1
    # The package and whatever its installation pulled in, purged: the list
    # of installed packages ends as it began.
    local added
    added=$(comm -13 "$work/packages-before" <(installed_packages))
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $added >"$work/apt-purge.log" 2>&1 || {
      tail -20 "$work/apt-purge.log"; fail "apt-get purge failed"; }
  }
  trap remove_package EXIT

  if DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt-install.log" 2>&1; then
    echo "installed: $(comm -13 "$work/packages-before" <(installed_packages) | tr '\n' ' ')"
    took "install"
    run_installed
    took "the installed programs"
  else
    tail -30 "$work/apt-install.log"
    fail "apt-get install of the package failed"
  fi

  remove_package
  trap - EXIT
  took "removal"
  [ ! -e /usr/bin/divadir ] && [ ! -e /usr/bin/divadir-cli ] || fail "the programs are still there after the removal"
  if ! cmp -s "$work/packages-before" <(installed_packages); then
    diff "$work/packages-before" <(installed_packages)
    fail "the installed packages differ from before the check"
  else
    echo "removed: the installed packages are as before"
  fi
fi

echo "package.sh: took ${SECONDS} s"
exit $status
