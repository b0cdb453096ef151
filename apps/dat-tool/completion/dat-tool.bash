# bash completion for dat-tool                                    -*- shell-script -*-
#
# Subcommands, options and accepted values are read from the help of the dat-tool being
# completed (`dat-tool --help`, `dat-tool help SUBCOMMAND`, `dat-tool help store add`), so the
# completion always offers what that build accepts.
# shellcheck disable=SC2207  # compgen's words (names, values, file names one per line) fill COMPREPLY

# Reads the main help (no SUBCOMMAND) or the help of the subcommand the words after the program
# name ("store" "add") into the caller's variables: _dt_subcommands, _dt_options and
# _dt_positionals (value names, in order) as arrays, and for each option taking a value
# _dt_value[OPTION] (its value name) and _dt_choices[OPTION] (its accepted values,
# space-separated, when the help lists them), and _dt_repeated: the value name of a positional
# that takes any number of values ("PATH ..."), which every later position takes too.
_dat_tool_read_help()
{
    local text line section="" left names usage name value choices
    local program=$1
    shift
    if (($#)); then
        text=$("$program" help "$@" 2>/dev/null) || return 1
    else
        text=$("$program" --help 2>/dev/null) || return 1
    fi
    while IFS= read -r line; do
        case $line in
            [A-Za-z]*:)
                section=${line%:}
                section=${section,,}
                continue
                ;;
            "  "[!\ ]*) ;;
            *) continue ;;
        esac
        # The name column ends at a run of two spaces; the description follows.
        left=${line#  }
        left=${left%%  *}
        names=${left%% *}
        usage=""
        [[ $left == *" "* ]] && usage=${left#* }
        value=${usage%%[:= ]*}
        choices=""
        if [[ $usage == *"{"*"}"* ]]; then
            choices=${usage#*\{}
            choices=${choices%%\}*}
            choices=${choices//,/ }
        fi
        case $section in
            subcommands) _dt_subcommands+=("$names") ;;
            positionals)
                _dt_positionals+=("$value")
                # "PATH ..." takes any number of values: the last positional repeats.
                [[ $usage == *" ..."* ]] && _dt_repeated=$value
                ;;
            options)
                for name in ${names//,/ }; do
                    _dt_options+=("$name")
                    if [[ $value ]]; then
                        _dt_value[$name]=$value
                        _dt_choices[$name]=$choices
                    fi
                done
                ;;
        esac
    done <<<"$text"
}

# Completes $cur as a value named $1 whose accepted values are $2.
_dat_tool_value()
{
    if [[ $2 ]]; then
        # List options take comma-separated values: complete the one after the last comma.
        local before=""
        [[ $cur == *,* ]] && before=${cur%,*},
        COMPREPLY=($(compgen -P "$before" -W "$2" -- "${cur##*,}"))
        return
    fi
    case $1 in
        PATH | INPUT | OLD | NEW) _filedir '@(dat|qma)' ;;
        *DIR | MOUNTPOINT | STORE) _filedir -d ;;
        OUT | OUTPUT | *FILE) _filedir ;;
        COMMAND) COMPREPLY=($(compgen -W "${_dt_subcommands[*]}" -- "$cur")) ;;
        ADDR) COMPREPLY=($(compgen -W "127.0.0.1 ::1 0.0.0.0" -- "$cur")) ;;
    esac
}

_dat_tool()
{
    local cur prev words cword split
    _init_completion -s || return

    local cmd=$1
    # shellcheck disable=SC2088  # a tilde the user typed stays literal in the word
    [[ $cmd == "~/"* ]] && cmd=$HOME/${cmd#"~/"}
    local -a _dt_subcommands=() _dt_options=() _dt_positionals=()
    local -A _dt_value=() _dt_choices=()
    local _dt_repeated=""

    local i sub=""
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            sub=${words[i]}
            break
        fi
    done

    if [[ ! $sub ]]; then
        _dat_tool_read_help "$cmd" || return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "${_dt_options[*]}" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "${_dt_subcommands[*]}" -- "$cur"))
        fi
        return
    fi

    # help [COMMAND...]: the commands named so far say which come next.
    if [[ $sub == help && $cur != -* ]]; then
        local -a named=()
        for ((i++; i < cword; i++)); do
            [[ ${words[i]} != -* ]] && named+=("${words[i]}")
        done
        _dat_tool_read_help "$cmd" "${named[@]}" || return
        COMPREPLY=($(compgen -W "${_dt_subcommands[*]}" -- "$cur"))
        return
    fi
    _dat_tool_read_help "$cmd" "$sub" || return

    # A command of commands (store): the next word names one of them, whose help says the rest.
    if ((${#_dt_subcommands[@]})); then
        local nested=""
        for ((i++; i < cword; i++)); do
            if [[ ${words[i]} != -* ]]; then
                nested=${words[i]}
                break
            fi
        done
        if [[ ! $nested ]]; then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "${_dt_options[*]}" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "${_dt_subcommands[*]}" -- "$cur"))
            fi
            return
        fi
        _dt_subcommands=() _dt_options=() _dt_positionals=() _dt_value=() _dt_choices=() _dt_repeated=""
        _dat_tool_read_help "$cmd" "$sub" "$nested" || return
    fi

    if [[ $prev == -* && ${_dt_value[$prev]+set} ]]; then
        _dat_tool_value "${_dt_value[$prev]}" "${_dt_choices[$prev]}"
        return
    fi
    [[ $split == true ]] && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_dt_options[*]}" -- "$cur"))
        return
    fi

    # Which positional argument this is: count the words since the subcommand that are neither
    # options nor option values.
    local n=0
    for ((i++; i < cword; i++)); do
        if [[ ${words[i]} == -* ]]; then
            [[ ${words[i]} != *=* && ${_dt_value[${words[i]}]+set} ]] && ((i++))
        else
            ((n++))
        fi
    done
    _dat_tool_value "${_dt_positionals[n]-$_dt_repeated}" ""
} &&
    complete -F _dat_tool dat-tool

# ex: filetype=sh
