# bash completion for regen-pack: its options, their values, and file names.
_regen_pack() {
    local cur prev
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    # The options --help lists; the test options, which it leaves out, once "--test-" is typed.
    local options="--tree --image --script --prolog --epilog --volume-size --prefix --scramble
        --time-stamp --threads --help --version"
    local test_options="--test-encoding --test-block-output --test-split-at --test-swap-sectors
        --test-header-records --test-raw-stream --test-raw-script --test-companion-prefix"

    # After "--" every word is OUTPUT.
    local word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ $word == -- ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
    done

    case $prev in
        --tree)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --image | --script | --prefix | --test-raw-stream | --test-raw-script | \
            --test-companion-prefix)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --volume-size)
            COMPREPLY=($(compgen -W "360k 720k 1.2M 1.44M 2.88M" -- "$cur"))
            return
            ;;
        --test-encoding)
            # A comma-separated list: complete the word after the last comma.
            local done=${cur%,*} word=${cur##*,}
            [[ $done == "$cur" ]] && done="" || done+=","
            COMPREPLY=($(compgen -P "$done" -W "bit5 zero-runs empty-blocks two-byte-headers
                literal-only full-parse" -- "$word"))
            return
            ;;
        --prolog | --epilog | --scramble | --time-stamp | --threads | --test-block-output | \
            --test-split-at | --test-swap-sectors | --test-header-records)
            return
            ;;
    esac

    if [[ $cur == --test-* ]]; then
        COMPREPLY=($(compgen -W "$test_options" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # OUTPUT: the program file to write, anywhere.
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _regen_pack regen-pack
