# Shared set-up for varpi.sh and test.sh: install missing Debian packages and
# build. Sourced, not run.

VARPI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What the release binary needs to build. The WebP writer links libwebp's
# static archive and builds against the internal headers of the same version
# (dpkg-dev: varpi_fetch_webp_headers below).
VARPI_BUILD_PACKAGES="g++ make cmake pkg-config zlib1g-dev libbrotli-dev libimagequant-dev libjpeg62-turbo-dev libwebp-dev dpkg-dev"
# What the test suite needs on top: GoogleTest, the independent references
# (libpng, Pillow, numpy, pngcheck, brotli, libjpeg-turbo's tools, libwebp's
# dwebp, webpinfo and cwebp, Chromium, getfacl and setfacl), bindfs (file
# systems that ignore or refuse calls), exFAT and NTFS through FUSE (file
# systems that keep no mode; exFAT also folds case), clang with libFuzzer,
# and the PNG test suite.
VARPI_TEST_PACKAGES="libgtest-dev libpng-dev python3 python3-pil python3-numpy pngcheck brotli clang libclang-rt-14-dev libsixel-examples libjpeg-turbo-progs webp chromium acl bindfs exfat-fuse exfatprogs ntfs-3g strace"

varpi_missing_packages() {
    local missing="" pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    echo "$missing"
}

# varpi_ensure_packages PKG...: installs what is missing, quietly; nothing to do
# costs one dpkg-query per package.
varpi_ensure_packages() {
    local missing
    missing="$(varpi_missing_packages "$@")"
    [ -z "$missing" ] && return 0
    local sudo=""
    if [ "$(id -u)" != 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "varpi: missing packages:$missing (run as root or install sudo)" >&2
            return 1
        fi
    fi
    echo "varpi: installing$missing" >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 || return 1
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2 || return 1
}

# Where the build finds libwebp's internal headers; the build reads the same
# default (writers/webp/CMakeLists.txt).
VARPI_WEBP_HEADERS="${VARPI_WEBP_HEADERS:-${XDG_CACHE_HOME:-$HOME/.cache}/varpi/libwebp-headers}"

# varpi_apt_config_sum [DIR]: one checksum of an apt configuration folder
# (/etc/apt by default): the type, name and link target of everything in it
# and the contents of every file that can be read. A few dozen small files,
# so it costs next to nothing.
varpi_apt_config_sum() {
    local dir="${1:-/etc/apt}"
    {
        find "$dir" -printf '%y %p %l\n' 2>/dev/null
        find "$dir" -type f -readable -exec sha256sum {} + 2>/dev/null
    } | LC_ALL=C sort | sha256sum
}

# varpi_fetch_webp_headers: the WebP writer calls functions of libwebp that
# its binary package does not declare. This keeps the header files (and only
# them) of Debian's source package of the installed libwebp-dev version in
# $VARPI_WEBP_HEADERS, with that version in VERSION beside them. Nothing to
# do when the cache already holds the installed version.
varpi_fetch_webp_headers() {
    local version source
    version="$(dpkg-query -W -f='${Version}' libwebp-dev 2>/dev/null)" || {
        echo "varpi: libwebp-dev is not installed" >&2
        return 1
    }
    source="$(dpkg-query -W -f='${source:Package}' libwebp-dev)"
    if [ -f "$VARPI_WEBP_HEADERS/VERSION" ] && [ "$(cat "$VARPI_WEBP_HEADERS/VERSION")" = "$version" ]; then
        return 0
    fi
    # apt-get source needs deb-src entries. They are written, with the package
    # lists and the download cache they bring, into a folder of apt's own
    # beside the header cache: the system's apt configuration and lists are
    # only read, never changed.
    local apt_dir="$VARPI_WEBP_HEADERS.apt"
    # The fetch ends by checking that the system's apt configuration is as
    # it was, and fails loudly if it is not.
    local apt_before
    apt_before="$(varpi_apt_config_sum)"
    echo "varpi: fetching the header files of $source $version into $VARPI_WEBP_HEADERS" \
        "(apt lists and sources in $apt_dir)" >&2
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    : >"$apt_dir/sources.list"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >>"$apt_dir/sources.list.d/varpi-src.sources" &&
            echo >>"$apt_dir/sources.list.d/varpi-src.sources"
    done
    grep -Ehs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
        sed 's/^deb /deb-src /' >"$apt_dir/sources.list.d/varpi-src.list"
    local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
        -o "APT::Sandbox::User=$(id -un)")
    local work
    work="$(mktemp -d)"
    if ! env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" update -qq >"$work.log" 2>&1 ||
        ! (cd "$work" && apt-get "${apt_opts[@]}" source -qq "$source=$version" >>"$work.log" 2>&1); then
        cat "$work.log" >&2
        echo "varpi: apt-get source $source=$version failed" >&2
        rm -rf "$work" "$work.log" "$apt_dir"
        varpi_apt_config_unchanged "$apt_before"
        return 1
    fi
    rm -f "$work.log"
    local tree
    tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    rm -rf "$VARPI_WEBP_HEADERS"
    mkdir -p "$VARPI_WEBP_HEADERS"
    (cd "$tree" && find src -name '*.h' -exec cp --parents {} "$VARPI_WEBP_HEADERS" \;)
    echo "$version" >"$VARPI_WEBP_HEADERS/VERSION"
    rm -rf "$work" "$apt_dir"
    varpi_apt_config_unchanged "$apt_before"
}

# varpi_apt_config_unchanged SUM: fails, saying so on standard error, when
# /etc/apt no longer has the checksum SUM that varpi_apt_config_sum gave
# before the fetch.
varpi_apt_config_unchanged() {
    [ "$(varpi_apt_config_sum)" = "$1" ] && return 0
    echo "varpi: error: /etc/apt changed while libwebp's header files were fetched;" \
        "the set-up must only read the system's apt configuration" >&2
    return 1
}

# Touched after a successful build of build/ (by varpi.sh or test.sh): a
# source newer than it means the binary may be out of date.
VARPI_BUILT_STAMP="$VARPI_ROOT/build/.varpi-built"

varpi_jobs() {
    nproc 2>/dev/null || echo 2
}

# varpi_cache_differs DIR [CMAKE ARGS...]: true when a -DNAME=VALUE argument
# is not what DIR's cache holds (the compilers aside, which cmake stores as
# full paths and must not change in an existing build folder).
varpi_cache_differs() {
    local cache="$1/CMakeCache.txt"; shift
    local arg name value
    for arg in "$@"; do
        case "$arg" in -D*=*) ;; *) continue ;; esac
        name="${arg#-D}"
        value="${name#*=}"
        name="${name%%=*}"
        name="${name%%:*}"
        case "$name" in CMAKE_C_COMPILER|CMAKE_CXX_COMPILER) continue ;; esac
        if ! awk -v n="$name" -v v="$value" \
            'index($0, n ":") == 1 { if (substr($0, index($0, "=") + 1) == v) found = 1 } END { exit !found }' \
            "$cache"; then
            return 0
        fi
    done
    return 1
}

# varpi_build DIR [CMAKE ARGS...]: configures DIR when it is new or its cache
# disagrees with the arguments, then builds it incrementally (only the
# targets in $VARPI_TARGET, a list separated by spaces, when set). Output
# goes to DIR.log and is shown only on failure.
varpi_build() {
    local dir="$1"; shift
    local target=()
    # shellcheck disable=SC2206
    [ -n "${VARPI_TARGET:-}" ] && target=(--target $VARPI_TARGET)
    local log="$VARPI_ROOT/$dir.log"
    # A configure that stopped half way leaves a cache but no Makefile.
    if [ ! -f "$VARPI_ROOT/$dir/CMakeCache.txt" ] || [ ! -f "$VARPI_ROOT/$dir/Makefile" ] ||
        varpi_cache_differs "$VARPI_ROOT/$dir" "$@"; then
        if ! cmake -S "$VARPI_ROOT" -B "$VARPI_ROOT/$dir" "$@" >"$log" 2>&1; then
            cat "$log" >&2
            return 1
        fi
    fi
    # Named targets are looked up in the Makefile as it stands: bring it up
    # to date with the CMake files first, so that a target they just added
    # is known.
    if [ ${#target[@]} -gt 0 ] &&
        ! cmake --build "$VARPI_ROOT/$dir" --target cmake_check_build_system >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
    if ! cmake --build "$VARPI_ROOT/$dir" -j "$(varpi_jobs)" "${target[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}
