# The settings of agent.conf and the one rule by which they are read. The
# launcher sources this file; the build writes it into the config script,
# which may run before the package is unpacked. Plain /bin/sh, no value is
# ever run or expanded as shell code.

# The settings, each with the agent's option, in the order in which they are
# passed and printed: a new setting is added here (and in agent.conf and the
# package's questions).
SETTINGS='URL:-l INEP:-I PROXY_HOST:-H PROXY_PORT:-p PROXY_USER:-U PROXY_PASSWORD:-w INTERFACE:-n'

# Prints the reading of file $1: each setting as NAME=VALUE, in the order of
# SETTINGS, the value as written (empty when the file does not set it), after
# a line "# line N" naming the line that sets it. A file is read line by line,
# so that no value holds a line feed. A file that the rule refuses prints why
# instead, with status 1. The URL is a value like another unless $2 is "run":
# then one that could only make the agent fail is refused too.
read_settings() {
    conf=$1
    rule=${2:-}
    if [ -d "$conf" ]; then
        printf '%s\n' "$conf is a folder, not the configuration file"
        return 1
    fi
    if ! reason=$( (: <"$conf") 2>&1); then
        printf '%s\n' "cannot read the configuration file $conf (${reason##*: })"
        return 1
    fi
    # The settings found so far, each "LINE NAME=VALUE".
    set --
    number=0
    cr=$(printf '\r')
    bom=$(printf '\357\273\277')
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        if [ $number = 1 ]; then
            case $line in
            "$bom"*) refuse_line "the file starts with a byte-order mark, as some Windows editors write: save it as UTF-8 without one"; return 1 ;;
            esac
        fi
        # A carriage return would end every value: refused rather than guessed at.
        case $line in
        *"$cr") refuse_line "the line ends in a carriage return: the file has Windows line endings; save it with Unix ones"; return 1 ;;
        esac
        line=${line#"${line%%[![:space:]]*}"}
        case $line in
        '' | '#'*) continue ;;
        *=*) ;;
        *) refuse_line "not a setting (NAME=VALUE) nor a comment"; return 1 ;;
        esac
        name=${line%%=*}
        # "URL = ..." names a known setting, but not as written.
        bare=${name%"${name##*[![:space:]]}"}
        known=false
        for setting in $SETTINGS; do
            [ "${setting%%:*}" != "$bare" ] || known=true
        done
        $known || { refuse_line "unknown setting"; return 1; }
        [ "$bare" = "$name" ] || { spaced "$bare"; return 1; }
        # Anything but plain HTTP can only fail later, and far less clearly.
        if [ "$name" = URL ] && [ "$rule" = run ]; then
            case ${line#*=} in
            '' | [Hh][Tt][Tt][Pp]://*) ;;
            [[:space:]]*) spaced URL; return 1 ;;
            *) refuse_line "URL must start with http://: the agent speaks plain HTTP only (no TLS), and quotes are part of the value"; return 1 ;;
            esac
        fi
        for found; do
            case ${found#* } in
            "$name="*) refuse_line "$name is set twice"; return 1 ;;
            esac
        done
        set -- "$@" "$number $line"
    done <"$conf"
    for setting in $SETTINGS; do
        name=${setting%%:*}
        given=false
        for found; do
            case ${found#* } in
            "$name="*)
                printf '# line %s\n%s\n' "${found%% *}" "${found#* }"
                given=true
                ;;
            esac
        done
        $given || printf '%s=\n' "$name"
    done
}

# Prints why read_settings refuses the line it is at.
refuse_line() {
    printf '%s, line %s: %s\n' "$conf" "$number" "$1"
}

spaced() {
    refuse_line "spaces around = are not allowed: write $1=VALUE"
}

# Prints the value of setting $1 in the reading $2.
setting_value() {
    printf '%s\n' "$2" | while IFS= read -r line; do
        case $line in
        "$1="*) printf '%s\n' "${line#*=}" ;;
        esac
    done
}
