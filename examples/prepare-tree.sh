#!/usr/bin/env bash
# prepare-tree.sh SOURCE TARGET: copies the example diskette's files to TARGET and gives them
# what a real DOS diskette's files carry and git does not keep: their dates and times (1996, in
# local time, as DOS kept them, in two-second steps) and their attributes. regen-pack reads
# read-only from a missing write permission, and hidden, system and archive from the extended
# attribute user.DOSATTRIB ("0x22" and the like).
#
# On a file system without user extended attributes (or without setfattr) DISK.ID simply is
# not hidden: the example still packs and regenerates, and says so.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 SOURCE TARGET" >&2
    exit 2
fi
source_dir=$1
target=$2

rm -rf "$target"
mkdir -p "$(dirname "$target")"
cp -R "$source_dir" "$target"

# PATH  DATE AND TIME  DOS ATTRIBUTES (0x20 archive, 0x21 also read-only, 0x22 also hidden)
while read -r path date time attributes; do
    file="$target/$path"
    touch -d "$date $time" "$file"
    if [[ $attributes == 0x21 ]]; then
        chmod a-w "$file"
    elif [[ $attributes != 0x20 ]]; then
        # The quotes make setfattr store the text 0x22, not the one byte 0x22.
        if ! setfattr -n user.DOSATTRIB -v "\"$attributes\"" "$file" 2>/dev/null; then
            echo "note: $target cannot keep user.DOSATTRIB, so $path is not marked $attributes" >&2
        fi
    fi
done <<'LIST'
DRIVER.SYS 1996-03-09 14:07:30 0x21
README.TXT 1996-03-11 09:15:00 0x20
DISK.ID 1996-03-11 09:20:00 0x22
説明書.TXT 1996-03-11 09:16:42 0x20
UTILS/SETUP.BAT 1996-02-28 18:30:00 0x20
UTILS/MIXER.CFG 1996-03-01 10:02:14 0x20
LIST
touch -d "1996-03-11 09:21:00" "$target/UTILS" "$target"
