# Shared by the set-up scripts: installs the Debian packages listed in the
# given files (one per line, "#" starts a comment) that are not installed yet,
# with one apt-get run for all of them.
install_missing() {
    local list missing=() p
    for list in "$@"; do
        while read -r p; do
            p=${p%%#*}; p=${p//[[:space:]]/}
            [ -n "$p" ] || continue
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
        done < "$list"
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    echo "Installing: ${missing[*]}"
    "${as_root[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q "${missing[@]}"
}
