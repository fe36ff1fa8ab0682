#!/usr/bin/env bash
# What `cmake --install` and `cpack -G DEB` make of a configured and built tree, checked from
# the outside: the files installed and nothing else, the installed programs at work, their
# manual pages as man renders them, their bash completions, and the Debian package.
#
#   install_test.sh PART BUILD_DIR SOURCE_DIR VERSION CMAKE CPACK
#
# PART is one of
#   prefix   install into a temporary prefix; run the programs; load and try the completions
#   man      render both installed manual pages with man, without a warning
#   deb      make the Debian package with cpack into a temporary directory and look inside
# Exit status 0 when all holds, 1 with every fault on standard error, 77 (skipped) when a tool
# the part needs is not installed. Nothing is configured or built: cpack only runs the build
# tree's own preinstall step, which finds everything up to date after a build.
set -uo pipefail

if [ $# -ne 6 ]; then
    echo "usage: $0 prefix|man|deb BUILD_DIR SOURCE_DIR VERSION CMAKE CPACK" >&2
    exit 2
fi
part=$1 build=$2 source=$3 version=$4 cmake=$5 cpack=$6

faults=0
fault() {
    echo "FAULT: $*" >&2
    faults=$((faults + 1))
}
skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}

work=$(mktemp -d "${TMPDIR:-/tmp}/regen-install-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The files an install holds, below its root; a Debian package holds the same below /usr,
# with its manual pages compressed.
installed_files=(
    bin/regen
    bin/regen-pack
    share/bash-completion/completions/regen
    share/bash-completion/completions/regen-pack
    share/doc/regen/changelog.gz
    share/doc/regen/copyright
    share/man/man1/regen-pack.1
    share/man/man1/regen.1
)

install_into() {
    if ! "$cmake" --install "$build" --prefix "$1" >"$work/install.log" 2>&1; then
        cat "$work/install.log" >&2
        echo "FAULT: cmake --install $build --prefix $1 failed" >&2
        exit 1
    fi
}

# The long options that PROGRAM --help lists.
help_options() {
    "$1" --help | grep -E '^ +(-[a-z], *)?--[a-z]' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}

# Lists what the completion function of COMMAND offers for LINE (the words typed so far, the
# cursor at its end), one a line, run in WORKDIR.
complete_line() {
    local file=$1 command=$2 line=$3 workdir=$4
    (
        cd "$workdir" || exit 1
        # shellcheck disable=SC1090
        source "$file" || exit 1
        function=$(complete -p "$command" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
        COMP_LINE=$line
        COMP_POINT=${#line}
        read -r -a COMP_WORDS <<<"$line"
        [[ $line == *' ' ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
            2>/dev/null
        printf '%s\n' "${COMPREPLY[@]}"
    )
}

check_prefix() {
    local prefix=$work/prefix
    install_into "$prefix"

    local found expected
    found=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
    expected=$(printf '%s\n' "${installed_files[@]}" | sort)
    if [ "$found" != "$expected" ]; then
        fault "the install holds other files than the programs, pages, completions and docs:" \
            "$(diff <(echo "$expected") <(echo "$found") | grep '^[<>]' | tr '\n' ' ')"
    fi
    for program in regen regen-pack; do
        [ -x "$prefix/bin/$program" ] || fault "$program is not installed as an executable"
    done

    local shown
    shown=$("$prefix/bin/regen" --version) || fault "regen --version fails"
    [[ $shown == "regen $version "* ]] || fault "regen --version says '$shown', not $version"
    shown=$("$prefix/bin/regen-pack" --version) || fault "regen-pack --version fails"
    [[ $shown == "regen-pack $version" ]] ||
        fault "regen-pack --version says '$shown', not $version"

    # The installed programs at work, away from the build tree: a package packed and
    # regenerated.
    mkdir -p "$work/run/tree/SUB" && printf 'hello\r\n' >"$work/run/tree/SUB/HELLO.TXT"
    if ! (cd "$work/run" && "$prefix/bin/regen-pack" --tree tree --prolog "Install test" \
        package/HELLO.EXE >pack.log 2>&1); then
        fault "the installed regen-pack cannot pack a tree: $(cat "$work/run/pack.log")"
    elif ! (cd "$work/run" && "$prefix/bin/regen" --yes package/HELLO.EXE out >run.log 2>&1); then
        fault "the installed regen cannot regenerate a package: $(cat "$work/run/run.log")"
    elif ! cmp -s "$work/run/tree/SUB/HELLO.TXT" "$work/run/out/SUB/HELLO.TXT"; then
        fault "the installed regen regenerated other bytes than were packed"
    fi

    check_completions "$prefix"
}

check_completions() {
    local completions=$1/share/bash-completion/completions
    local command
    for command in regen regen-pack; do
        if ! bash -c 'source "$1" && complete -p "$2"' _ "$completions/$command" "$command" \
            >/dev/null 2>"$work/complete.err"; then
            fault "completion/$command.bash does not load in bash:" \
                "$(cat "$work/complete.err")"
            continue
        fi
        # Every option the program lists is offered after "--".
        local offered option
        offered=$(complete_line "$completions/$command" "$command" "$command --" "$work")
        for option in $(help_options "$1/bin/$command"); do
            grep -qxE -- "$option=?" <<<"$offered" ||
                fault "the completion of $command does not offer $option"
        done
    done

    # regen's values, as bash hands them over: it replaces only what follows the last ':' or
    # '=' of a word, so the candidates for "--console=" are "utf-8" and "dos".
    local place=$work/complete
    mkdir -p "$place/folder" && touch "$place/DRIVER.EXE" "$place/one.img" "$place/two.img"
    mkdir -p "$place/floppy" && touch "$place/floppy/REGEN.EXE"
    local cases=(
        "regen --console=|dos utf-8"
        "regen --console |dos utf-8"
        "regen --lang=e|en"
        "regen --diskette |A:= B:="
        "regen --diskette b|b:="
        "regen --mount A:=|floppy/ folder/"
        "regen --diskette A:=o|one.img"
        "regen --diskette A:=one.img,t|one.img,two.img"
        "regen --extract |- floppy/ folder/"
        "regen -C |floppy/ folder/"
        "regen --format=t|tar tar.gz tar.xz"
        "regen --list D|DRIVER.EXE"
        "regen --yes --console dos D|DRIVER.EXE"
        "regen DRIVER.EXE |floppy/ folder/"
        "regen DRIVER.EXE /d|/debug"
        "regen --diskette A:=one.img DRIVER.EXE |a: b: floppy/ folder/"
        "regen --mount A:=floppy A:/R|/REGEN.EXE"
        "regen --list DRIVER.EXE t|two.img"
        "regen -- D|DRIVER.EXE"
        "regen DRIVER.EXE out --y|"
    )
    local entry line want got
    for entry in "${cases[@]}"; do
        line=${entry%%|*}
        want=${entry#*|}
        got=$(complete_line "$completions/regen" regen "$line" "$place" | sort | tr '\n' ' ')
        got=${got% }
        want=$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')
        want=${want% }
        [ "$got" == "$want" ] || fault "completing '$line' offers '$got', not '$want'"
    done
    # regen-pack's: the test options only once "--test-" is typed, files after "--".
    local pack_cases=(
        "regen-pack --t|--threads --time-stamp --tree"
        "regen-pack --test-|--test-block-output --test-companion-prefix --test-encoding --test-header-records --test-raw-script --test-raw-stream --test-split-at --test-swap-sectors"
        "regen-pack --volume-size 1.4|1.44M"
        "regen-pack --tree |floppy folder"
        "regen-pack --tree folder -- D|DRIVER.EXE"
    )
    for entry in "${pack_cases[@]}"; do
        line=${entry%%|*}
        want=${entry#*|}
        got=$(complete_line "$completions/regen-pack" regen-pack "$line" "$place" | sort |
            tr '\n' ' ')
        got=${got% }
        want=$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')
        want=${want% }
        [ "$got" == "$want" ] || fault "completing '$line' offers '$got', not '$want'"
    done
    local letters
    letters=$(complete_line "$completions/regen" regen "regen --mount " "$place" | wc -l)
    [ "$letters" -eq 26 ] || fault "completing '--mount ' offers $letters drives, not A: to Z:"
}

check_man() {
    command -v man >/dev/null || skip "man is not installed (tools/install-deps installs man-db)"
    local prefix=$work/prefix
    install_into "$prefix"
    local locale=C
    # man-db's seccomp sandbox fails in some containers; what it guards is not at stake here.
    export MAN_DISABLE_SECCOMP=1
    locale -a 2>/dev/null | grep -qixE 'c\.utf-?8' && locale=C.UTF-8

    local page rendered
    for page in regen regen-pack; do
        local file=$prefix/share/man/man1/$page.1
        # man finds the page where it was installed ...
        local where
        where=$(MANPATH='' man -M "$prefix/share/man" -w "$page" 2>&1)
        [ "$where" == "$file" ] || fault "man -M PREFIX/share/man -w $page finds '$where'"
        # ... and renders it without a warning of groff's.
        rendered=$(LC_ALL=$locale MANWIDTH=80 MANPAGER=cat PAGER=cat \
            man --warnings=w -l "$file" 2>"$work/man.err")
        if [ $? -ne 0 ] || [ -s "$work/man.err" ]; then
            fault "man -l $page.1 does not render cleanly: $(cat "$work/man.err")"
        fi
        local heading
        for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
            grep -qx "$heading" <<<"$rendered" || fault "$page(1) has no $heading section"
        done
        # Every option the program lists has an entry of its own (a tag after .TP, read in
        # the source, where no line break can hyphenate it), and the page names this version.
        local option tags
        tags=$(grep -A1 '^\.TP' "$file" | grep -v '^\.TP$\|^--$')
        # In roff an option's hyphens are \-, and a longer option goes on with a letter or \-.
        local ends='([^a-z\\]|\\[^-]|\\-[^a-z]|$)'
        for option in $(help_options "$prefix/bin/$page"); do
            grep -qE -- "(^|[^a-z-])${option//-/\\\\-}$ends" <<<"$tags" ||
                fault "$page(1) has no entry for $option"
        done
        grep -q "^\\.TH .* \"$page $version\"\\|^\\.TH .* \"regen $version\"" "$file" ||
            fault "$page(1) does not name version $version in its .TH line"
    done
    # regen(1) describes each section it promises.
    rendered=$(LC_ALL=$locale MANWIDTH=80 MANPAGER=cat man -l "$prefix/share/man/man1/regen.1")
    for heading in "DRIVES AND PATHS" SAFETY FILES "DEPARTURES FROM THE DOS PROGRAM"; do
        grep -qx "$heading" <<<"$rendered" || fault "regen(1) has no $heading section"
    done
}

check_deb() {
    command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed (it comes with dpkg)"
    "$cpack" --help 2>/dev/null | grep -qE '^ +DEB +=' ||
        skip "this cpack has no DEB generator"
    local out=$work/deb
    if ! "$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1
    then
        cat "$work/cpack.log" >&2
        fault "cpack -G DEB fails"
        return
    fi
    local debs=("$out"/*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        fault "cpack -G DEB made ${#debs[@]} packages in $out, not one"
        return
    fi
    local deb=${debs[0]}
    [[ $(basename "$deb") == "regen_${version}_"*.deb ]] ||
        fault "the package is named $(basename "$deb"), not regen_${version}_ARCH.deb"

    local field value
    for field in Package Version Section Maintainer Architecture Depends Description; do
        value=$(dpkg-deb -f "$deb" "$field")
        [ -n "$value" ] || fault "the package has no $field field"
    done
    [ "$(dpkg-deb -f "$deb" Package)" == regen ] || fault "the package is not named regen"
    [ "$(dpkg-deb -f "$deb" Version)" == "$version" ] ||
        fault "the package's version is $(dpkg-deb -f "$deb" Version), not $version"
    [ "$(dpkg-deb -f "$deb" Section)" == utils ] || fault "the package's section is not utils"
    [[ $(dpkg-deb -f "$deb" Maintainer) == *'<'*@*'>' ]] ||
        fault "the package's maintainer has no address: $(dpkg-deb -f "$deb" Maintainer)"
    [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] ||
        fault "the package's description has no paragraph below its summary"
    dpkg-deb -I "$deb" >/dev/null || fault "dpkg-deb -I cannot read the package"
    # Debian's own checks find no error (a copyright file, a changelog, ...).
    if command -v lintian >/dev/null; then
        lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
            fault "lintian finds errors in the package: $(grep '^E:' "$work/lintian.log" |
                tr '\n' ' ')"
    else
        fault "lintian is not installed (tools/install-deps installs it)"
    fi

    local listed expected
    listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' | sort)
    expected=$(printf '%s\n' "${installed_files[@]}" | sed 's|/man1/\(.*\)\.1$|/man1/\1.1.gz|' |
        sort)
    if [ "$listed" != "$expected" ]; then
        fault "the package holds other files than the programs, pages, completions and docs:" \
            "$(diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
    fi

    # Unpacked, the programs run and the pages are the sources.
    local root=$work/unpacked
    dpkg-deb -x "$deb" "$root" || fault "dpkg-deb -x cannot unpack the package"
    [[ $("$root/usr/bin/regen" --version 2>&1) == "regen $version "* ]] ||
        fault "the packaged regen does not run"
    [[ $("$root/usr/bin/regen-pack" --version 2>&1) == "regen-pack $version" ]] ||
        fault "the packaged regen-pack does not run"

    # The dependencies are the libraries the programs are linked against: libc always, the
    # C++ runtime only when it is not linked in (REGEN_STATIC_CXX_RUNTIME).
    local depends needed
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libc6* ]] || fault "the package's dependencies miss libc6: '$depends'"
    if command -v readelf >/dev/null; then
        needed=$(readelf -d "$root/usr/bin/regen" "$root/usr/bin/regen-pack" | grep NEEDED)
        if [[ $needed == *libstdc++.so* ]]; then
            [[ $depends == *libstdc++6* ]] ||
                fault "the programs need libstdc++ but the package does not depend on it:" \
                    "'$depends'"
        elif [[ $depends == *libstdc++6* ]]; then
            fault "the package depends on libstdc++6, which its programs do not use: '$depends'"
        fi
    fi
    local page
    for page in regen regen-pack; do
        gzip -dc "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null | cmp -s - "$source/man/$page.1" ||
            fault "the packaged $page.1.gz is not man/$page.1"
        cmp -s "$root/usr/share/bash-completion/completions/$page" \
            "$source/completion/$page.bash" ||
            fault "the packaged completion for $page is not completion/$page.bash"
    done
}

case $part in
    prefix) check_prefix ;;
    man) check_man ;;
    deb) check_deb ;;
    *)
        echo "$0: unknown part $part" >&2
        exit 2
        ;;
esac
if [ $faults -ne 0 ]; then
    echo "$faults fault(s) in the $part part" >&2
    exit 1
fi
echo "the $part part holds"
