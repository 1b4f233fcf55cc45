#!/usr/bin/env bash
# Lays out the launcher as a self-contained bundle, Korvex.app (an AppDir:
# AppRun, the .desktop file and icon, the program under usr/bin), and zips it
# as a launcher package for korvex-publish --launcher-package.
#
# The bundle carries what the program needs to run where Qt is not installed:
# the libraries it links and what they pull in (usr/lib), the Qt plugins for
# X11, Wayland and offscreen, images and NetworkManager's word on a metered
# connection (usr/plugins), and Qt's Russian
# translations (usr/translations). Libraries the player's system must supply
# are listed, with reasons, in packaging/bundle-exclude.txt. Every program and
# library searches the bundle first (its run path), and usr/bin/qt.conf points
# Qt at the plugins and translations, so nothing is set in the environment the
# game inherits.
#
#   scripts/package-launcher.sh LAUNCHER_BINARY OUT.zip
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LAUNCHER_BINARY OUT.zip" >&2; exit 64; }
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "$1")
out=$(readlink -f "$(dirname "$2")")/$(basename "$2")
for tool in patchelf ldd zip strip; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app="$work/Korvex.app"
mkdir -p "$app/usr/bin" "$app/usr/lib/cxx" "$app/usr/plugins" "$app/usr/translations"
install -m 0755 "$binary" "$app/usr/bin/korvex-launcher"
strip --strip-debug "$app/usr/bin/korvex-launcher"
install -m 0755 "$here/packaging/AppRun" "$app/AppRun"
install -m 0644 "$here/packaging/korvex.desktop" "$here/packaging/korvex.png" "$app/"
ln -s korvex.png "$app/.DirIcon"
printf '[Paths]\nPrefix = ..\nLibraries = lib\nPlugins = plugins\nTranslations = translations\n' \
  > "$app/usr/bin/qt.conf"

# Qt's plugins: the directory the system's Qt loads them from.
qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null ||
             echo "/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)/qt6/plugins")
qt_translations=$(qtpaths6 --query QT_INSTALL_TRANSLATIONS 2>/dev/null || echo /usr/share/qt6/translations)
plugins=(platforms/libqxcb.so platforms/libqwayland-generic.so platforms/libqwayland-egl.so
         platforms/libqoffscreen.so xcbglintegrations wayland-shell-integration
         wayland-decoration-client wayland-graphics-integration-client imageformats
         networkinformation/libqnetworkmanager.so)
for p in "${plugins[@]}"; do
  [ -e "$qt_plugins/$p" ] || { echo "$0: Qt plugin $qt_plugins/$p is missing" >&2; exit 1; }
  mkdir -p "$app/usr/plugins/$(dirname "$p")"
  cp -rL "$qt_plugins/$p" "$app/usr/plugins/$(dirname "$p")/"
done
cp "$qt_translations"/qtbase_ru.qm "$app/usr/translations/"

excluded() {  # soname -> true when the player's system supplies it
  local name=$1 pattern
  while read -r pattern _; do
    case "$pattern" in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2254
    case "$name" in $pattern) return 0 ;; esac
  done < "$here/packaging/bundle-exclude.txt"
  return 1
}

# What each program, plugin and library needs, followed library by library
# and no further than an excluded one: libcurl brings nghttp2, OpenSSL and
# the rest it links, and nothing it does not.
declare -A seen=()
queue=("$app/usr/bin/korvex-launcher")
while IFS= read -r -d '' f; do queue+=("$f"); done < <(find "$app/usr/plugins" -name '*.so' -print0)
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  declare -A where=()
  while read -r name _ path _; do
    [ -n "${path:-}" ] && [ "${path:0:1}" = / ] && where[$name]=$path
  done < <(ldd "$file" 2>/dev/null)
  for name in $(patchelf --print-needed "$file"); do
    [ -n "${seen[$name]:-}" ] && continue
    seen[$name]=1
    case "$name" in
      libstdc++.so.*|libgcc_s.so.*)
        cp -L "${where[$name]}" "$app/usr/lib/cxx/$name"
        continue ;;
    esac
    excluded "$name" && continue
    [ -n "${where[$name]:-}" ] || { echo "$0: $file needs $name, which is not found" >&2; exit 1; }
    cp -L "${where[$name]}" "$app/usr/lib/$name"
    queue+=("$app/usr/lib/$name")
  done
  unset where
done

# The newest C++ runtime version the bundle may need: AppRun uses the system's
# runtime when that has it.
if [ -f "$app/usr/lib/cxx/libstdc++.so.6" ]; then
  grep -ao 'GLIBCXX_3\.4\.[0-9]*' "$app/usr/lib/cxx/libstdc++.so.6" | sort -uV | tail -1 > "$app/usr/lib/cxx/needs"
fi

# Search the bundle first: DT_RPATH, which unlike a run path also outranks
# LD_LIBRARY_PATH, so another Qt on the player's path cannot be mixed in.
patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$app/usr/bin/korvex-launcher"
for lib in "$app"/usr/lib/*.so*; do patchelf --force-rpath --set-rpath '$ORIGIN' "$lib"; done
while IFS= read -r -d '' plugin; do
  patchelf --force-rpath --set-rpath '$ORIGIN/../../lib' "$plugin"
done < <(find "$app/usr/plugins" -name '*.so' -print0)
chmod -R u+rwX,go+rX,go-w "$app"

rm -f "$out"
(cd "$work" && zip -qry "$out" Korvex.app)
echo "$(basename "$out"): $(( $(stat -c %s "$out") / 1024 / 1024 )) MiB packed, $(du -sm "$app" | cut -f1) MiB unpacked, $(find "$app/usr/lib" -name '*.so*' | wc -l) libraries"
