# The Windows deliverables as a user or a developer meets them. A part of
# scripts/windows_check.sh, which sources it after scripts/windows_tests.sh,
# with the Windows build in "$out" and Windows Node.js fetched; it uses those
# scripts' root, out, deps, jobs, model, wine, node_exe, modules_lister,
# timed, fail and the Linux add-on's transcript ($out/addon/linux.json).
#
# The npm package, packed after the Windows build, installed from its
# tarball by npm and loaded with require:
# - The tarball `npm pack` makes here carries no Windows DLL (unless the
#   clone's prebuilds/ holds some), and no build folder.
# - scripts/windows_build.sh, given this run's build directory and the
#   unpacked tarball as the package folder, puts the DLLs into its
#   prebuilds/win32-x64 (nothing is compiled again), and `npm pack` there
#   makes the Windows tarball, which must carry both DLLs; the package's
#   prepare step, which npm runs for the pack, must build nothing.
# - npm's own command-line program, the machine's npm installation (it is
#   JavaScript), run by Windows Node.js under Wine, installs that tarball
#   into a fresh folder with nothing from the registry (--offline); the
#   package's install step must accept the DLLs.
# - In that folder, Windows Node.js requires 'kr_orrin': the DLL loaded must
#   be the tarball's, and a greedy generation on the committed model must
#   give the Linux add-on's tokens and log-probabilities.
#
# The real CUDA module (cmake/windows_cuda_module.cmake) needs the Windows
# CUDA toolkit; of it, the binding of the CUDA runtime
# (backends/cuda/cuda_runtime_real.cpp) is compiled here by mingw-w64, with
# the build's -Werror, against this machine's CUDA toolkit headers.

# The machine's npm: bin/npm-cli.js of its installation.
npm_cli=$(dirname "$(readlink -f "$(command -v npm)")")/npm-cli.js

windows_package() {
  local run=$out/npm-package
  rm -rf "$run"
  mkdir -p "$run/linux" "$run/windows" "$run/app"
  [ -f "$node_exe" ] || { fail "no Windows Node.js: the package was not installed"; return 0; }
  [ -f "$npm_cli" ] || { fail "no npm-cli.js in the machine's npm installation ($npm_cli)"; return 0; }

  # The tarball as packed on Linux, unpacked.
  (cd "$root" && npm pack --silent --ignore-scripts --pack-destination "$run/linux" > /dev/null) ||
    { fail "npm pack of the clone failed"; return 0; }
  local linux_tarball
  linux_tarball=$(ls "$run"/linux/kr_orrin-*.tgz)
  local windows_files
  windows_files=$(tar -tzf "$linux_tarball" | grep -i -E '\.dll$|^package/build/|^package/prebuilds/' || true)
  if [ -d "$root/prebuilds" ]; then
    echo "note: the clone holds prebuilds/ (scripts/windows_build.sh), which its tarball carries"
  elif [ -n "$windows_files" ]; then
    fail "the tarball packed on Linux carries Windows or build files: $windows_files"
  else
    echo "ok: the tarball packed on Linux carries no Windows DLL and no build folder"
  fi
  tar -xzf "$linux_tarball" -C "$run/linux"

  # The Windows DLLs put into the unpacked package by the build-only command,
  # then the package packed again.
  if ! KR_WINDOWS_DEPS=$deps "$root/scripts/windows_build.sh" "$out" "$run/linux/package" > "$run/windows_build.log" 2>&1; then
    fail "scripts/windows_build.sh failed: $(tail -n 20 "$run/windows_build.log")"
    return 0
  fi
  # `npm pack` as the README writes it: it runs the package's prepare step,
  # which must build nothing (the tarball carries no Linux library).
  (cd "$run/linux/package" && npm pack --pack-destination "$run/windows" > "$run/pack.log" 2>&1) ||
    { fail "npm pack of the package with its Windows DLLs failed: $(tail -n 20 "$run/pack.log")"; return 0; }
  if grep -q '^kr_orrin: cmake \|building it with' "$run/pack.log"; then
    fail "npm pack built the Linux library, which the tarball does not carry: $(grep '^kr_orrin:' "$run/pack.log")"
  fi
  local tarball listing dll
  tarball=$(ls "$run"/windows/kr_orrin-*.tgz)
  listing=$(tar -tzf "$tarball")
  for dll in kr_orrin.dll kr_qdev_impl_cuda_orrin.dll; do
    grep -qx "package/prebuilds/win32-x64/$dll" <<< "$listing" ||
      { fail "the Windows tarball does not carry prebuilds/win32-x64/$dll"; return 0; }
  done
  echo "ok: the tarball packed after scripts/windows_build.sh carries prebuilds/win32-x64/kr_orrin.dll and" \
       "kr_qdev_impl_cuda_orrin.dll ($(stat -c %s "$tarball") bytes)"

  # npm install in a fresh folder, in Windows Node.js. npm runs the install
  # step through cmd.exe, which finds node.exe on Wine's PATH; npm's output
  # goes to a file (a pipe fails under Wine).
  local node_folder=${node_exe%/*}
  printf '{ "name": "windows-app", "version": "1.0.0", "private": true }\n' > "$run/app/package.json"
  if ! (cd "$run/app" && WINEPATH="Z:${node_folder//\//\\}" timeout 900 "$wine" "$node_exe" "$npm_cli" install \
          --offline --no-audit --no-fund --no-update-notifier --foreground-scripts --cache "$run/npm-cache" \
          "../windows/${tarball##*/}" > "$run/npm-install.log" 2>&1); then
    fail "npm install of the tarball in Windows Node.js failed: $(tr -d '\r' < "$run/npm-install.log" | tail -n 20)"
    return 0
  fi
  if tr -d '\r' < "$run/npm-install.log" | grep -q '^kr_orrin: using the built library .*kr_orrin.dll and the CUDA module'; then
    echo "ok: npm $(npm --version) in Windows Node.js installed the tarball; its install step accepted the DLLs"
  else
    fail "the install step did not accept the tarball's DLLs: $(tr -d '\r' < "$run/npm-install.log" | tail -n 20)"
  fi

  # require and a generation in the installed folder, against the Linux add-on.
  ln -s "$model" "$run/app/model.ornm"
  (cd "$run/app" && timeout 900 "$wine" "$node_exe" "$root/tests/windows/addon_transcript.js" --installed . \
     model.ornm "$run/installed.json" "$modules_lister" > "$run/installed.out" 2>&1) ||
    fail "require of the installed package in Windows Node.js: $(head -c 3000 "$run/installed.json" 2>/dev/null)"
  if [ ! -f "$out/addon/linux.json" ]; then
    fail "no Linux add-on transcript to compare the installed package's generation with"
  elif [ -f "$run/installed.json" ] &&
       node "$root/tests/windows/addon_transcript.js" --compare "$out/addon/linux.json" "$run/installed.json" generate; then
    echo "ok: require('kr_orrin') of the installed tarball loads $(node -e '
      const t = require(process.argv[1]);
      console.log(`${t.loadedFrom.join(", ")} and generates the Linux add-on'"'"'s ${t.generate.tokens.length} tokens`)' \
      "$run/installed.json")"
  else
    fail "the installed package's generation differs from the Linux add-on's ($run)"
  fi
}
timed "the npm package from its tarball in Windows Node.js" windows_package

cuda_module_sources() {
  local include
  include=$(sed -n 's/^KR_CUDA_TOOLKIT_INCLUDE:PATH=//p' "$out/CMakeCache.txt")
  case "$include" in
    ""|*-NOTFOUND)
      fail "no CUDA toolkit headers (cuda_runtime.h in /usr/local/cuda/include, or the cache variable" \
           "KR_CUDA_TOOLKIT_INCLUDE): the runtime binding was not compiled"
      return 0 ;;
  esac
  if ! cmake --build "$out" -j "$jobs" --target kr_cuda_runtime_binding_objects kr_cuda_module_error_stack_objects \
         > "$out/cuda-module-sources.log" 2>&1; then
    fail "the real CUDA module's sources do not compile with mingw-w64 (against $include):"
    tail -n 30 "$out/cuda-module-sources.log"
    return 0
  fi
  echo "ok: backends/cuda/cuda_runtime_real.cpp compiles with mingw-w64 and -Werror against $include"
  # An object's export directives are its .drectve section's -export:NAME.
  local library module
  library=$(drectve_exports "$out/CMakeFiles/kr_orrin_internal.dir/core/error_stack.cpp.obj")
  module=$(drectve_exports "$out/CMakeFiles/kr_cuda_module_error_stack_objects.dir/core/error_stack.cpp.obj")
  if [ -n "$library" ] && [ -z "$module" ]; then
    echo "ok: the error stack compiled as the real CUDA module compiles it declares no export (the library's:" \
         $library")"
  else
    fail "the error stack compiled as the real CUDA module compiles it declares exports ($(echo ${module:-none});" \
         "the library's: ${library:-none})"
  fi
}
drectve_exports() {  # object: the names it declares for export, one a line
  local section
  section=$(mktemp)
  x86_64-w64-mingw32-objcopy --dump-section .drectve="$section" "$1" /dev/null 2> /dev/null || true
  grep -o -- '-export:[^ ]*' "$section" | sed 's/^-export://; s/"//g' || true
  rm -f "$section"
}
timed "the real CUDA module's sources (mingw-w64)" cuda_module_sources
