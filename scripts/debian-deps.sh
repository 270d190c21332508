# Sourced by the scripts that build dependencies from Debian's source packages into a cache
# folder (scripts/windeps.sh, scripts/openssl.sh): access to the source packages, the cache
# folder named by a key, and the OpenSSL build both platforms' clients link.
#
# The sourcing script defines log and die, and sets cache_root before it calls cached_build.

src_list=/etc/apt/sources.list.d/hushway-deb-src

# --- Source package access ------------------------------------------------------------------

# deb-src stanzas mirroring the enabled Debian deb entries (same mirror, suites, components).
write_deb_src_lists() {
  local f
  : >"$src_list.sources.tmp"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f && $f != "$src_list.sources" ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Enabled: *no/ { next }
      !/(^|\n)Types:[^\n]*(^| )deb( |\n|$)/ { next }
      !/(^|\n)URIs:[^\n]*debian/ { next }
      {
        n = split($0, lines, "\n"); out = ""
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^#/) continue
          if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
          out = out lines[i] "\n"
        }
        printf "%s\n", out
      }' "$f" >>"$src_list.sources.tmp"
  done
  : >"$src_list.list.tmp"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f && $f != "$src_list.list" ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\(.*debian.*\)$/deb-src \1/p' "$f" >>"$src_list.list.tmp"
  done
  local kind
  for kind in sources list; do
    if [[ -s $src_list.$kind.tmp ]]; then
      mv "$src_list.$kind.tmp" "$src_list.$kind"
      log "added $src_list.$kind"
    else
      rm -f "$src_list.$kind.tmp"
    fi
  done
  [[ -e $src_list.sources || -e $src_list.list ]] ||
    die "found no Debian 'deb' entry in /etc/apt to mirror as deb-src"
}

# apt's records of a source package, one per version its indexes know.
source_records() {
  apt-cache showsrc --only-source "$1" 2>/dev/null || true
}

# Newest first. A mirror may list a version whose files it no longer serves, so callers try
# them in turn.
source_versions() {
  local versions=() v i j
  mapfile -t versions < <(source_records "$1" | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        v=${versions[i]} versions[i]=${versions[j]} versions[j]=$v
      fi
    done
  done
  ((${#versions[@]})) && printf '%s\n' "${versions[@]}"
  return 0
}

ensure_deb_src() {  # a source package that must be found
  [[ -n $(source_versions "$1") ]] && return
  [[ $(id -u) -eq 0 ]] || die "no deb-src entry for $1; run once as root to add one"
  [[ -e $src_list.sources || -e $src_list.list ]] || write_deb_src_lists
  log "apt-get update (source indexes)"
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  [[ -n $(source_versions "$1") ]] ||
    die "apt still finds no source package $1 after adding deb-src entries"
}

# Versions with their files' checksums, for a cache key; the mirror address is not an input.
source_inputs() {  # names...
  local p
  for p in "$@"; do
    source_records "$p" | grep -E '^(Package|Version):|^ [0-9a-f]{64} ' |
      grep . || die "apt finds no source package $p"
  done
}

# A script's lines less comments and blank lines, hashed: editing a comment keeps the key.
script_input() {  # files...
  local f
  for f in "$@"; do
    grep -v -E '^[[:space:]]*(#|$)' "$f" | sha256sum | cut -c1-64
  done
}

fetch_source() {  # name dir -> prints the unpacked folder
  local name=$1 dir=$2/$1 version
  while read -r version; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq --only-source "$name=$version" >&2); then
      find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1
      return
    fi
    log "could not fetch source $name=$version; trying an older version"
  done < <(source_versions "$name")
  die "no version of source package $name could be fetched"
}

# --- OpenSSL --------------------------------------------------------------------------------

# The one OpenSSL of the client, for every platform: static libraries only, without the
# loadable modules and the legacy provider, without any way to load code at run time
# (no-dso no-engine), and without reading a configuration file by itself
# (no-autoload-config): the hello must not change with the host's openssl.cnf or
# OPENSSL_CONF. OpenSSL 3.0 has no no-docs/no-apps: building only build_libs and install_dev
# leaves both out.
build_openssl_from() {  # source prefix jobs configure-args...
  local src=$1 prefix=$2 jobs=$3
  shift 3
  (cd "$src" &&
    ./Configure no-shared no-tests no-module no-legacy no-dso no-engine no-autoload-config \
      --prefix="$prefix" --libdir=lib "$@" >&2 &&
    make -s -j"$jobs" build_libs >&2 &&
    make -s install_dev >&2)
}

# --- The cache ------------------------------------------------------------------------------

# Keeps the newest few entries so switching between two branches stays cheap.
prune_cache() {
  local keep=3 entry
  find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%T@ %p\n' |
    sort -rn | tail -n +$((keep + 1)) | while read -r _ entry; do
      log "removing old cache entry $entry"
      rm -rf "$entry"
    done
}

# Fills $cache_root/KEY once, by `build WORK PREFIX`, under the cache's lock, and records
# `inputs` beside it; prints the folder. A folder left half-built by a failed run is built
# again.
cached_build() {  # key build inputs [how long it takes]
  local key=$1 build=$2 inputs=$3 dir=$cache_root/$1
  if [[ -e $dir/.complete ]]; then
    echo "$dir"
    return
  fi
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9
  if [[ ! -e $dir/.complete ]]; then  # another run may have built it while we waited
    local work=$cache_root/.work-$key
    rm -rf "$work" "$dir"
    mkdir -p "$work"
    log "building into $dir${4:+ (log of each step above; $4)}"
    "$build" "$work" "$dir"
    "$inputs" >"$dir/.inputs"
    touch "$dir/.complete"
    rm -rf "$work"
    prune_cache
  fi
  flock -u 9
  echo "$dir"
}
