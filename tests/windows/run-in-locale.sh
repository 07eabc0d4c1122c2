#!/bin/sh
# Runs a Windows test program under Wine in another Unix locale, which gives
# the Wine process another ANSI code page (ru_RU.UTF-8: 1251). The locale is
# generated once into LOCALE_DIR: glibc only knows locales it has compiled.
#   run-in-locale.sh LOCALE_DIR LOCALE CHARMAP CODEPAGE PROGRAM [ARGS...]
set -eu
dir=$1 locale=$2 charmap=$3 codepage=$4
shift 4
name=$locale.$charmap
if [ ! -d "$dir/$name" ]; then
    mkdir -p "$dir"
    localedef -i "$locale" -f "$charmap" "$dir/$name"
fi
exec env LOCPATH="$dir" LC_ALL="$name" ECW_EXPECT_ACP="$codepage" WINEDEBUG=-all wine "$@"
