# bash completion for regen: its options and their values, the package's program file, and
# after it the program's own arguments (the target directory, a: or b:, /debug).
#
# bash cuts words at ':' and '=' too (COMP_WORDBREAKS), so that "--mount A:=dir" reaches a
# completion function as four words and only "dir" is replaced. This one reads the whole words
# from the line itself, builds whole-word candidates, and hands bash only the part of each
# after the last such character.

# Splits the line up to the cursor as the shell does, at blanks outside quotes and escapes.
# Sets _regen_before to the words before the cursor's, without their quotes, and _regen_raw to
# the cursor's word as typed and _regen_cur to it without its quotes.
_regen_split() {
    local line=$1 raw="" plain="" quote="" char i
    _regen_before=()
    for ((i = 0; i < ${#line}; i++)); do
        char=${line:i:1}
        if [[ $quote == "'" ]]; then
            [[ $char == "'" ]] && quote="" || plain+=$char
        elif [[ $char == '\' && ($quote == "" || ${line:i+1:1} == [\"\\\$\`]) ]]; then
            # Outside quotes a backslash keeps the next character; inside "" only these.
            raw+=$char${line:i+1:1}
            plain+=${line:i+1:1}
            ((i++))
            continue
        elif [[ $quote == '"' ]]; then
            [[ $char == '"' ]] && quote="" || plain+=$char
        elif [[ $char == [\'\"] ]]; then
            quote=$char
        elif [[ $char == [[:blank:]] ]]; then
            [[ -n $raw ]] && _regen_before+=("$plain")
            raw="" plain=""
            continue
        else
            plain+=$char
        fi
        raw+=$char
    done
    _regen_raw=$raw
    _regen_cur=$plain
}

# Adds to _regen_found the files (-f) or directories (-d) whose names begin with PATH, each
# after PREFIX, quoted for the shell, a directory with a slash. A word the user began to quote
# is left to readline's own file name completion, which keeps the quotes right.
_regen_paths() {
    local kind=$1 path=$2 prefix=$3 name tilde quoted
    if [[ $_regen_raw == *[\'\"]* ]]; then
        [[ $kind == -d ]] && _regen_fallback=dirnames || _regen_fallback=default
        return
    fi
    while IFS= read -r name; do
        [[ -n $name ]] || continue
        tilde=""
        [[ $name == \~* ]] && tilde=${name%%/*}
        if [[ -d ${name/#$tilde/${tilde:+$HOME}} && $name != */ ]]; then
            name+=/
        fi
        printf -v quoted %q "${name#"$tilde"}"
        _regen_found+=("$prefix$tilde$quoted")
    done < <(compgen "$kind" -- "$path")
}

# Adds the archives (.zip, .tar, .tar.gz, .tgz, .tar.xz, .txz) whose names begin with PATH,
# each after PREFIX.
_regen_archives() {
    local path=$1 prefix=$2 name quoted
    [[ $_regen_raw == *[\'\"]* ]] && return
    while IFS= read -r name; do
        case ${name,,} in
            *.zip | *.tar | *.tar.gz | *.tgz | *.tar.xz | *.txz)
                [[ -f $name ]] || continue
                printf -v quoted %q "$name"
                _regen_found+=("$prefix$quoted")
                ;;
        esac
    done < <(compgen -f -- "$path")
}

# Adds the files of a mounted drive for a DOS path DRIVE:PATH, separated by slashes or, as
# PATH begins, by backslashes.
_regen_drive_paths() {
    local drive=$1 directory=$2 path=$3 name separator=/
    [[ $_regen_raw == *[\'\"]* ]] && return
    [[ $path == '\'* ]] && separator='\'
    path=${path#[/\\]}
    path=${path//'\'//}
    while IFS= read -r name; do
        [[ -n $name ]] || continue
        [[ -d $name ]] && name+=/
        name=$separator${name#"$directory"/}
        printf -v name %q "${name//\//$separator}"
        _regen_found+=("$drive:$name")
    done < <(compgen -f -- "$directory/$path")
}

# Adds the words of LIST that begin with WORD, each after PREFIX.
_regen_words_after() {
    local prefix=$1 list=$2 word=$3 match
    while IFS= read -r match; do
        [[ -n $match ]] && _regen_found+=("$prefix$match")
    done < <(compgen -W "$list" -- "$word")
}

# The value of a drive option after PREFIX: the letter and ":=", then a directory (--mount)
# or image files, a stack separated by commas (--diskette).
_regen_drive_value() {
    local option=$1 prefix=$2 value=$3 letters
    if [[ $value != ?:=* ]]; then
        if [[ $option == --mount ]]; then
            letters="A B C D E F G H I J K L M N O P Q R S T U V W X Y Z"
        else
            letters="A B"
        fi
        [[ $value == [a-z]* ]] && letters=${letters,,}
        _regen_words_after "$prefix" "${letters// /:= }:=" "$value"
        return
    fi
    prefix+=${value:0:3}
    value=${value:3}
    if [[ $option == --mount ]]; then
        _regen_paths -d "$value" "$prefix"
        return
    fi
    if [[ $value == *,* ]]; then
        prefix+=${value%,*},
        value=${value##*,}
    fi
    _regen_paths -f "$value" "$prefix"
}

_regen() {
    local _regen_before _regen_raw _regen_cur _regen_fallback=""
    local -a _regen_found=()
    _regen_split "${COMP_LINE:0:COMP_POINT}"
    local cur=$_regen_cur

    # What the words so far leave to complete: an option's value, another option, PROGRAM,
    # or, in a run, the program's own arguments after it.
    local word mount pending="" after_program="" options_ended="" reporting="" diskettes=""
    local -A mounts=()
    for word in "${_regen_before[@]:1}"; do
        if [[ $pending == --mount || $word == --mount=* ]]; then
            mount=${word#--mount=}
            [[ $mount == [A-Za-z]:=?* ]] && mounts[${mount:0:1}]=${mount:3}
        fi
        if [[ -n $pending ]]; then
            pending=""
            continue
        fi
        [[ -n $after_program ]] && continue
        if [[ -z $options_ended ]]; then
            case $word in
                --) options_ended=1 ;;
                --mount | --diskette | --console | --lang | --memory-limit | --threads | --extract | \
                    --format | --jobs | -j | -C | --directory)
                    pending=$word ;;&
                --diskette*) diskettes=1 ;;&
                --list | --test | --extract* | --identify) reporting=1 ;;&
                -*) continue ;;
            esac
            [[ -n $options_ended ]] && continue
        fi
        after_program=1
    done

    local option=$pending prefix=""
    if [[ -z $option && -z $after_program && -z $options_ended && $cur == --*=* ]]; then
        option=${cur%%=*}
        prefix=$option=
        cur=${cur#*=}
    fi
    case $option in
        --console) _regen_words_after "$prefix" "utf-8 dos" "$cur" ;;
        --lang) _regen_words_after "$prefix" "ja en" "$cur" ;;
        --mount | --diskette) _regen_drive_value "$option" "$prefix" "$cur" ;;
        --extract)
            # A folder, an archive that is there (to be replaced), or - for standard output.
            _regen_words_after "$prefix" "-" "$cur"
            _regen_paths -d "$cur" "$prefix"
            _regen_archives "$cur" "$prefix"
            ;;
        -C | --directory) _regen_paths -d "$cur" "$prefix" ;;
        --format) _regen_words_after "$prefix" "zip tar tar.gz tar.xz" "$cur" ;;
        --memory-limit | --threads | --jobs | -j) ;;
        *)
            if [[ -z $after_program && -z $options_ended && $cur == -* ]]; then
                _regen_words_after "" "--mount --diskette --console= --lang= --yes --overwrite
                    --keep-existing -q --quiet --list --json --test --extract --identify
                    --format= --image --jobs= -C --directory --threads= --memory-limit= -h
                    --help --version" "$cur"
            elif [[ -n $after_program && -z $reporting ]]; then
                # The program's own arguments: the target (a directory, or a: or b: for a
                # diskette image; an absolute directory is C:/...) and /debug.
                if [[ $cur == /* ]]; then
                    _regen_words_after "" "/debug" "$cur"
                elif [[ $cur == [cC]:* ]]; then
                    _regen_paths -d "${cur:2}" "${cur:0:2}"
                else
                    [[ -n $diskettes ]] && _regen_words_after "" "a: b:" "$cur"
                    _regen_paths -d "$cur" ""
                fi
            elif [[ $cur == [cC]:* ]]; then
                # PROGRAM (or with --list, --test, --extract and --identify one more file) as a
                # DOS path: on C:, the host's root, or on a drive that --mount gave.
                _regen_paths -f "${cur:2}" "${cur:0:2}"
            elif [[ $cur == [A-Za-z]:* && -n ${mounts[${cur:0:1}]-} ]]; then
                _regen_drive_paths "${cur:0:1}" "${mounts[${cur:0:1}]%/}" "${cur:2}"
            else
                _regen_paths -f "$cur" ""
            fi
            ;;
    esac

    # Hand bash the part of each candidate that it replaces: what follows the last of its
    # word-break characters in the word.
    local breaks=${COMP_WORDBREAKS//[[:space:]\"\']/}
    local kept=${_regen_raw%"${_regen_raw##*[$breaks]}"}
    [[ -z $breaks ]] && kept=""
    local cut=${#kept}
    COMPREPLY=()
    for word in "${_regen_found[@]}"; do
        COMPREPLY+=("${word:cut}")
    done
    if [[ -n $_regen_fallback ]]; then
        compopt -o "$_regen_fallback" 2>/dev/null
    fi
    # A value to go on with (after "=", a drive's ":=", a directory's "/", a stack's ",")
    # takes no space after it.
    if [[ ${#_regen_found[@]} -eq 1 && ${_regen_found[0]} == *[=/,\\] ]]; then
        compopt -o nospace 2>/dev/null
    fi
}
complete -F _regen regen
