#!/usr/bin/env bash
# The Debian packages of this build tree, made with cpack as scripts/package makes them:
# what each holds, what lintian says, and whether they work once unpacked into a scratch
# root (the programs run, the menu entries find their icons, the manual pages name files
# that are there, a C program builds against libgx-dev and runs against libgx1).
# usage: check_packages.sh BUILD-DIR SOURCE-DIR VERSION CPACK BUILT-IN-PUBLIC-KEY
set -uo pipefail
build=$1 src=$2 version=$3 cpack=$4 built_in_key=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tool_check.sh"
need_tool dpkg-deb dpkg
need_tool dpkg-shlibdeps dpkg-dev
need_tool lintian lintian
need_tool desktop-file-validate desktop-file-utils
need_tool man man-db
need_tool pkg-config pkg-config
need_tool cc gcc

out=$build/packaging-test
rm -rf "$out"
mkdir -p "$out"
if ! (cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
    cat "$out/cpack.log"
    echo "FAIL: cpack could not make the packages"
    exit 1
fi

arch=$(dpkg --print-architecture)
packages=(mirelo-flashpost mirelo-nodeprobe libgx1 libgx-dev)
deb() { echo "$out/${1}_${version}_${arch}.deb"; }
for p in "${packages[@]}"; do
    [ -f "$(deb "$p")" ] || { echo "FAIL: no package $(basename "$(deb "$p")")"; ls "$out"; exit 1; }
done

# ---- What each package holds: exactly these files, nothing missing and nothing more.
files_of() { dpkg-deb --contents "$(deb "$1")" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort; }
libdir=$(files_of libgx1 | sed -n 's|/libgx\.so\.1$||p')
case $libdir in
    usr/lib | usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)") ;;
    *) fail "libgx.so.1 is in '$libdir', neither usr/lib nor the multiarch library folder" ;;
esac
icons() { # icons ID
    for size in 16 32 48 64 128 256; do echo "usr/share/icons/hicolor/${size}x${size}/apps/$1.png"; done
    echo "usr/share/icons/hicolor/scalable/apps/$1.svg"
}
docs() { printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$1" "$1"; }
expected_files() {
    case $1 in
        mirelo-flashpost)
            printf '%s\n' usr/bin/flashpost usr/bin/gxtool \
                usr/share/applications/example.mirelo.flashpost.desktop \
                usr/share/metainfo/example.mirelo.flashpost.metainfo.xml \
                usr/share/man/man1/flashpost.1.gz usr/share/man/man1/gxtool.1.gz \
                usr/share/bash-completion/completions/gxtool \
                usr/share/doc/mirelo-flashpost/examples/flashpost-ota.service
            icons example.mirelo.flashpost
            docs mirelo-flashpost
            ;;
        mirelo-nodeprobe)
            printf '%s\n' usr/bin/nodeprobe \
                usr/share/applications/example.mirelo.nodeprobe.desktop \
                usr/share/metainfo/example.mirelo.nodeprobe.metainfo.xml \
                usr/share/man/man1/nodeprobe.1.gz
            icons example.mirelo.nodeprobe
            docs mirelo-nodeprobe
            ;;
        libgx1)
            printf '%s\n' "$libdir/libgx.so.1" "$libdir/libgx.so.1.0.0" \
                usr/lib/udev/rules.d/70-mirelo-gx.rules
            docs libgx1
            ;;
        libgx-dev)
            printf '%s\n' "$libdir/libgx.so" "$libdir/pkgconfig/gx.pc" usr/include/gx.h
            docs libgx-dev
            ;;
    esac | sort
}
for p in "${packages[@]}"; do
    difference=$(diff <(expected_files "$p") <(files_of "$p"))
    [ -z "$difference" ] || fail "$p holds other files than expected (< missing, > extra):
$difference"
done

# Together the packages hold exactly what `cmake --install` installs: an install rule
# left out of every package (a component none of them takes) shows up here.
prefix=$out/prefix
if cmake --install "$build" --prefix "$prefix" >"$out/install.log" 2>&1; then
    installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
    packaged=$(for p in "${packages[@]}"; do files_of "$p"; done | sed 's|^usr/||' | sort)
    difference=$(diff <(echo "$packaged") <(echo "$installed"))
    [ -z "$difference" ] || fail "cmake --install and the packages differ (< packaged only, > installed only):
$difference"
else
    cat "$out/install.log"
    fail "cmake --install --prefix failed"
fi

# ---- Control fields.
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
for p in mirelo-flashpost mirelo-nodeprobe libgx1; do
    # Filled in by dpkg-shlibdeps from what the binaries link.
    grep -q 'libc6 (>=' <<<"$(field "$p" Depends)" || fail "$p: Depends lacks libc6 from dpkg-shlibdeps: $(field "$p" Depends)"
done
grep -q 'libqt5widgets5' <<<"$(field mirelo-flashpost Depends)" || fail "mirelo-flashpost does not depend on Qt Widgets"
grep -q 'libhidapi-hidraw0' <<<"$(field libgx1 Depends)" || fail "libgx1 does not depend on hidapi's hidraw library"
grep -qF "libgx1 (= $version)" <<<"$(field libgx-dev Depends)" || fail "libgx-dev does not depend on this very libgx1"
for p in mirelo-flashpost mirelo-nodeprobe; do
    grep -q libgx1 <<<"$(field "$p" Recommends)" || fail "$p does not recommend libgx1, which has the udev rule"
done
if cmp -s "$built_in_key" "$src/keys/sample-public.pem"; then
    grep -q 'SAMPLE public key' <<<"$(field mirelo-flashpost Description)" ||
        fail "mirelo-flashpost is built with the sample key but its description does not warn"
else
    grep -q 'SAMPLE' <<<"$(field mirelo-flashpost Description)" &&
        fail "mirelo-flashpost warns of the sample key, but the build has another key"
fi
control=$out/libgx1-control
mkdir -p "$control"
dpkg-deb --control "$(deb libgx1)" "$control"
[ "$(cat "$control/shlibs" 2>/dev/null)" = "libgx 1 libgx1 (>= $version)" ] ||
    fail "libgx1's shlibs file is '$(cat "$control/shlibs" 2>/dev/null)'"
grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null || fail "libgx1 has no ldconfig trigger"

# ---- lintian: an error fails; a warning fails unless it is one of these.
#   pkg-config-unavailable-for-cross-compilation (only where the library is in usr/lib)
#       a build configured for /usr/local, as the test suite's is, installs gx.pc under
#       lib/; scripts/package configures for /usr, which puts it in the multiarch folder.
accepted_warnings=()
[ "$libdir" = usr/lib ] && accepted_warnings+=(pkg-config-unavailable-for-cross-compilation)
debs=()
for p in "${packages[@]}"; do debs+=("$(deb "$p")"); done
# --fail-on none: the exit status then says only whether lintian could run.
lintian --no-cfg --fail-on none --no-tag-display-limit "${debs[@]}" >"$out/lintian.log" 2>&1 ||
    fail "lintian could not check the packages: $(cat "$out/lintian.log")"
while read -r severity package tag rest; do
    case $severity in
        E:) fail "lintian error: $package $tag $rest" ;;
        W:)
            [[ " ${accepted_warnings[*]} " == *" $tag "* ]] ||
                fail "lintian warning not accepted: $package $tag $rest"
            ;;
    esac
done <"$out/lintian.log"

# ---- Installed into a scratch root.
root=$out/root
mkdir -p "$root"
for p in "${packages[@]}"; do dpkg -x "$(deb "$p")" "$root"; done

"$here/check_versions.sh" "$version" "$root/usr/bin/gxtool" "$root/usr/bin/flashpost" \
    "$root/usr/bin/nodeprobe" || fail "an installed program's --version is wrong"
if cmp -s "$built_in_key" "$src/keys/sample-public.pem"; then
    "$root/usr/bin/gxtool" inspect "$build/samples/sample-firmware.gxf" >"$out/inspect.log" 2>&1 ||
        fail "the installed gxtool does not open the sample container: $(cat "$out/inspect.log")"
fi

# The menu entries: valid where they are installed, starting a program that is there,
# with an icon at every size under the name they give.
for entry in "$root"/usr/share/applications/*.desktop; do
    out_validate=$(desktop-file-validate "$entry" 2>&1)
    [ -z "$out_validate" ] || fail "desktop-file-validate on the installed $(basename "$entry"): $out_validate"
    exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root/usr/bin/$exec" ] || fail "$(basename "$entry") starts '$exec', which is not installed"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    for file in $(icons "$icon"); do
        [ -s "$root/$file" ] || fail "$(basename "$entry") names icon '$icon', but $file is missing"
    done
    id=$(basename "$entry" .desktop)
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
        "$root/usr/share/metainfo/$id.metainfo.xml" 2>/dev/null ||
        fail "no metainfo launches $id.desktop"
done

# The manual pages: clean where installed, and every file they name is installed. The
# paths were rewritten for the package's prefix at install time.
for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings on the installed $(basename "$page"): $warnings"
    for path in $(zcat "$page" | sed -n 's/^\.I \(\/[^ ]*\)$/\1/p' | sed 's/\\-/-/g'); do
        [ -e "$root$path" ] || fail "$(basename "$page") names $path, which no package installs"
    done
done

# The service example runs the installed gxtool.
unit=$root/usr/share/doc/mirelo-flashpost/examples/flashpost-ota.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ "$exec_start" = /usr/bin/gxtool ] || fail "the service example runs '$exec_start', not /usr/bin/gxtool"
grep -q 'contrib/' "$unit" && fail "the service example still points into the source tree"
bash -n "$root/usr/share/bash-completion/completions/gxtool" || fail "the installed completion does not parse"

# A C program against libgx-dev. gx.pc finds its prefix from its own place (pcfiledir),
# so PKG_CONFIG_PATH alone points pkg-config into the root; a sysroot would be prepended to
# the system packages it requires as well.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
if flags=$(pkg-config --cflags --libs gx 2>&1); then
    [[ $flags == *"-I$root/"* && $flags == *"-L$root/"* ]] ||
        fail "pkg-config's flags do not point into the scratch root: $flags"
    # shellcheck disable=SC2086 # the flags are words
    if cc -std=c99 -Wall -Wextra -Werror "$here/gx_client.c" $flags -o "$out/gx_client" 2>"$out/cc.log"; then
        grep -q "libgx.so.1 => $root/" <<<"$(LD_LIBRARY_PATH=$root/$libdir ldd "$out/gx_client")" ||
            fail "the C program does not load the installed libgx.so.1"
        result=$(LD_LIBRARY_PATH=$root/$libdir "$out/gx_client" 2>&1) ||
            fail "the C program against the installed library failed: $result"
    else
        fail "the C program does not build against libgx-dev: $(cat "$out/cc.log")"
    fi
else
    fail "pkg-config does not find gx in the scratch root: $flags"
fi

finish
