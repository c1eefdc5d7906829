# bash completion for vaultctl                               -*- shell-script -*-
#
# Commands, their operands and options are read from the tool's own help
# (`vaultctl --help`, `vaultctl COMMAND --help`), so the completion follows
# whichever vaultctl is being completed. User ids, cipher ids and folder ids
# come from the store named by --root, else $VAULT_STORAGE_ROOT, else
# ./vault-data.

# Reads the help of program $1 once per program: _vaultctl_entries holds one
# "command words OPERANDS" line per command, _vaultctl_opts one "--name VALUE"
# (or "--name") per global option.
_vaultctl_read_help() {
    [[ ${_vaultctl_prog-} == "$1" ]] && return 0
    _vaultctl_prog=$1
    _vaultctl_entries=() _vaultctl_opts=() _vaultctl_cmd_opts_for=() _vaultctl_cmd_opts=()
    local help line entry section=
    help=$("$1" --help 2>/dev/null) || true
    while IFS= read -r line; do
        case $line in
            commands*:) section=c; continue ;;
            options*:) section=o; continue ;;
            '') section=; continue ;;
            '  '[!\ ]*) ;;
            *) continue ;;
        esac
        line=${line#  }
        entry=${line%%  *}
        case $section in
            c) _vaultctl_entries+=("$entry") ;;
            o) [[ $entry == --* ]] && _vaultctl_opts+=("$entry") ;;
        esac
    done <<<"$help"
}

# The options (with value names) that the usage of command $2 shows, in
# brackets or (those it requires, after the operands) without, from
# `$1 $2 --help`; cached per command.
_vaultctl_command_opts() {
    local i
    for i in "${!_vaultctl_cmd_opts_for[@]}"; do
        if [[ ${_vaultctl_cmd_opts_for[i]} == "$2" ]]; then
            printf '%s' "${_vaultctl_cmd_opts[i]}"
            return 0
        fi
    done
    local usage found=
    usage=$("$1" "$2" --help 2>/dev/null) || true
    usage=${usage%%$'\n\n'*}  # the usage lines alone
    # A value name follows its option; a required option comes after the
    # operands, so an operand never follows an option.
    local re='(--[a-z][a-z0-9-]*)( [A-Z][A-Z_|-]*)?'
    while [[ $usage =~ $re ]]; do
        [[ ${BASH_REMATCH[1]} != --root ]] && found+="${BASH_REMATCH[1]}${BASH_REMATCH[2]}"$'\n'
        usage=${usage#*"${BASH_REMATCH[0]}"}
    done
    _vaultctl_cmd_opts_for+=("$2")
    _vaultctl_cmd_opts+=("$found")
    printf '%s' "$found"
}

# Entry names in directory $1 that do not begin with ".", with the ending
# $2 taken off (only names with that ending when $2 is given).
_vaultctl_names() {
    local e n
    [[ -d $1 ]] || return 0
    for e in "$1"/*"$2"; do
        [[ -e $e ]] || continue
        n=${e##*/}
        [[ $n == .* ]] && continue
        printf '%s\n' "${n%"$2"}"
    done
}

_vaultctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prog=${COMP_WORDS[0]}
    prog=${prog/#\~/$HOME}
    _vaultctl_read_help "$prog"

    # Every option with its value name: the global ones, then those of the
    # command once it is known.
    local -A value_of=()
    local o
    for o in "${_vaultctl_opts[@]}"; do value_of[${o%% *}]=$([[ $o == *' '* ]] && echo "${o#* }"); done

    # The command is found first: its own options may come before it, and
    # the value of one of them must not be taken for a command word.
    local -A first_words=()
    local e w i skip=
    for e in "${_vaultctl_entries[@]}"; do first_words[${e%% *}]=1; done
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $skip ]]; then
            [[ $w == = ]] || skip=
            continue
        fi
        [[ $w == -- ]] && break
        if [[ $w == --* ]]; then
            [[ $w != *=* && -n ${value_of[$w]-} ]] && skip=1
            continue
        fi
        if [[ -n ${first_words[$w]-} ]]; then
            while IFS= read -r o; do
                [[ -n $o ]] && value_of[${o%% *}]=$([[ $o == *' '* ]] && echo "${o#* }")
            done <<<"$(_vaultctl_command_opts "$prog" "$w")"
            break
        fi
    done

    # A value is the word after its option, or after "--opt=" (bash splits
    # that into "--opt", "=" and the value).
    local root=${VAULT_STORAGE_ROOT:-./vault-data} words=() pending= after_dashdash=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $pending ]]; then
            [[ $w == = ]] && continue
            [[ $pending == --root ]] && root=${w/#\~/$HOME}
            pending=
            continue
        fi
        if ((!after_dashdash)) && [[ $w == --* ]]; then
            [[ $w == -- ]] && { after_dashdash=1; continue; }
            if [[ $w == --*=* ]]; then
                [[ ${w%%=*} == --root ]] && root=${w#*=} && root=${root/#\~/$HOME}
            elif [[ -n ${value_of[$w]-} ]]; then
                pending=$w
            fi
            continue
        fi
        words+=("$w")
    done

    # The value of an option: the cursor right after "--opt=" completes an
    # empty value.
    if [[ -n $pending ]]; then
        [[ $cur == = ]] && cur=
        case ${value_of[$pending]} in
            DIR | DEST | SOURCE) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
            F | FILE) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
            ACCOUNT) COMPREPLY=($(compgen -u -- "$cur")) ;;
            *) COMPREPLY=() ;;
        esac
        return 0
    fi

    if ((!after_dashdash)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${!value_of[*]}" -- "$cur"))
        return 0
    fi

    # Commands and operands: the entries whose command words start like the
    # words typed so far.
    local entry candidates=() operand= user= n
    for entry in "${_vaultctl_entries[@]}"; do
        local -a parts=($entry)
        local cmdlen=0
        while ((cmdlen < ${#parts[@]})) && [[ ${parts[cmdlen]} =~ ^[a-z][a-z0-9-]*$ ]]; do ((cmdlen++)); done
        local match=1
        for ((i = 0; i < ${#words[@]} && i < cmdlen; i++)); do
            [[ ${words[i]} == "${parts[i]}" ]] || { match=0; break; }
        done
        ((match)) || continue
        n=${#words[@]}
        if ((n < cmdlen)); then
            [[ " ${candidates[*]} " == *" ${parts[n]} "* ]] || candidates+=("${parts[n]}")
        elif ((n < ${#parts[@]})); then
            operand=${parts[n]}
            # The user the later operands belong to.
            for ((i = cmdlen; i < n; i++)); do
                [[ ${parts[i]} == USER_ID ]] && user=${words[i]}
            done
        fi
    done
    if ((${#candidates[@]})); then
        COMPREPLY=($(compgen -W "${candidates[*]}" -- "$cur"))
        return 0
    fi

    local users=$root/users
    [[ $user == */* || $user == .* ]] && user=
    # An operand that may be left out is shown in brackets.
    operand=${operand#[}
    operand=${operand%]}
    case $operand in
        USER_ID) COMPREPLY=($(compgen -W "$(_vaultctl_names "$users")" -- "$cur")) ;;
        CIPHER_ID)
            local dir=ciphers
            [[ " ${words[*]} " == *" restore "* ]] && dir=trash
            COMPREPLY=($(compgen -W "$(_vaultctl_names "$users/$user/$dir" .json)" -- "$cur"))
            ;;
        FOLDER_ID)
            local ids=
            [[ -f $users/$user/folders.json ]] &&
                ids=$(grep -o '"id"[[:space:]]*:[[:space:]]*"[A-Za-z0-9_-]*"' "$users/$user/folders.json" |
                    sed 's/.*"\([^"]*\)"$/\1/')
            COMPREPLY=($(compgen -W "$ids" -- "$cur"))
            ;;
        DEST | SOURCE | BACKUP | DIR) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
    return 0
} &&
    complete -F _vaultctl vaultctl
