#!/usr/bin/env bash
# Checks the export and import tables of the Windows DLLs with
# i686-w64-mingw32-objdump -p:
#
#   check-exports.sh MODULE.dll [KERNEL.dll]
#       MODULE.dll exports exactly fltInfo @1, fltLoad @2, fltSave @3,
#       fltGetDimension @4, fltEnumDimensions @5 and nothing else, and imports
#       from hostkernel.dll exactly the ordinals 79, 135, 137, 146 and 347, by
#       ordinal, with no names, and nothing from ecwcodec.dll (the module loads
#       the codec DLL itself, from its own folder: an import would be looked
#       for beside the host's program instead). With KERNEL.dll also: the
#       kernel exports those five ordinals and none of them carries a name.
#       The module depends on no DLL but the system's (kernel32, msvcrt) and
#       the kernel; the kernel on none but the system's and ours.
#
#   check-exports.sh --dependencies FILE...
#       Each FILE (the codec DLL, ecw.exe) depends on no DLL but kernel32,
#       msvcrt, shell32, ole32 (COM, which the system's image codecs run on)
#       and ours.
#
#   check-exports.sh --self-test
#       Builds small DLLs with known tables (one right, several wrong in one
#       way each) and makes sure the check passes the right one and fails
#       every wrong one, so that a change in objdump's output cannot turn the
#       check into one that passes everything.
#
# Exit status 0 when every check holds, 1 otherwise.
set -euo pipefail

OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
KERNEL_DLL_NAME=${KERNEL_DLL_NAME:-hostkernel.dll}

EXPECTED_EXPORTS="fltInfo 1
fltLoad 2
fltSave 3
fltGetDimension 4
fltEnumDimensions 5"

# The codec's ten functions (the self-test's stand-in codec exports them).
CODEC_FUNCTIONS="NCSEcwCompress NCSEcwCompressAllocClient NCSEcwCompressClose
NCSEcwCompressFreeClient NCSEcwCompressOpen NCScbmCloseFileViewEx NCScbmGetViewFileInfo
NCScbmOpenFileView NCScbmReadViewLineBGR NCScbmSetFileView"
CODEC_DLL_NAME=${CODEC_DLL_NAME:-ecwcodec.dll}

# The kernel services by ordinal: HostGetRow 79, HostAllocTracked 135,
# HostFreeTracked 137, HostFillMemory 146, HostCopyFile 347.
EXPECTED_KERNEL_ORDINALS="79 135 137 146 347"

# The DLLs a filter may depend on: the system's own and ours. Anything else
# (libstdc++-6.dll, libgcc_s_dw2-1.dll, libwinpthread-1.dll from a build that
# is not fully static) is missing on the host's machines.
ALLOWED_DLLS="kernel32.dll msvcrt.dll $KERNEL_DLL_NAME $CODEC_DLL_NAME"
# The module's: not the codec's DLL, which it loads at run time.
MODULE_ALLOWED_DLLS="kernel32.dll msvcrt.dll $KERNEL_DLL_NAME"

# Prints the names of the DLLs a PE file imports from, lowercase, sorted.
list_dlls() {
    "$OBJDUMP" -p "$1" | awk '/^[ \t]*DLL Name:/ { print tolower($3) }' | sort -u
}

# Prints "<name> <ordinal>" for every entry of a DLL's export table, "<none>"
# for entries exported by ordinal only, in ordinal order. objdump lists the
# export address table as "[index] +base[ordinal] rva ..." and the name table
# as "[index] name", the index counting from the ordinal base.
list_exports() {
    "$OBJDUMP" -p "$1" | awk '
        /^Ordinal Base/ { base = $3 + 0; have_base = 1 }
        /^Export Address Table -- Ordinal Base/ { section = "eat"; next }
        /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
        /^[^ \t]/ { section = "" }
        /^[ \t]*$/ { if (section == "names") section = ""; next }
        section == "eat" && match($0, /\+base\[ *[0-9]+\]/) {
            s = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", s)
            ordinals[s + 0] = 1
        }
        section == "names" && match($0, /^[ \t]*\[ *[0-9]+\] /) {
            s = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", s)
            name = substr($0, RSTART + RLENGTH); gsub(/[ \t]+$/, "", name)
            o = s + base
            if (o in names) names[o] = names[o] "," name; else names[o] = name
        }
        END {
            if (!have_base) exit
            for (o in names) if (!(o in ordinals)) ordinals[o] = 1
            n = 0
            for (o in ordinals) list[++n] = o + 0
            for (i = 2; i <= n; i++)
                for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
                    t = list[j]; list[j] = list[j - 1]; list[j - 1] = t
                }
            for (i = 1; i <= n; i++)
                print ((list[i] in names) ? names[list[i]] : "<none>"), list[i]
        }'
}

# Prints "<ordinal> <name>" for every function imported from DLL $2 (matched
# without regard to case), "<none>" as the name of an import by ordinal, one
# line per import, sorted by ordinal; and "dll-blocks <n>" first, the number of
# import descriptors naming that DLL.
list_imports() {
    "$OBJDUMP" -p "$1" | awk -v want="$(printf '%s' "$2" | tr '[:upper:]' '[:lower:]')" '
        /^[ \t]*DLL Name:/ {
            dll = tolower($3); inblock = (dll == want); if (inblock) blocks++; next
        }
        /^[ \t]*vma:/ { next }
        /^[ \t]*$/ { inblock = 0; next }
        /^[^ \t]/ { inblock = 0 }
        inblock && NF >= 3 {
            # vma, hint or ordinal, member name (or <none> for an ordinal import)
            ord = $2 + 0; name = $3
            if (substr($1, 1, 1) != "8" || length($1) != 8) name = name "(by-name)"
            print ord, name
        }
        END { print "dll-blocks", blocks + 0 > "/dev/stderr" }' 2>&1 | sort -k1,1 -n
}

check_module() {
    local dll=$1 ok=0 exports imports want_imports
    exports=$(list_exports "$dll")
    if [ "$exports" != "$EXPECTED_EXPORTS" ]; then
        echo "FAIL: $dll export table is not exactly the five entry points at ordinals 1 to 5" >&2
        diff <(echo "$EXPECTED_EXPORTS") <(echo "$exports") | sed 's/^/    /' >&2 || true
        ok=1
    fi
    imports=$(list_imports "$dll" "$KERNEL_DLL_NAME")
    want_imports="dll-blocks 1"
    for o in $EXPECTED_KERNEL_ORDINALS; do want_imports+=$'\n'"$o <none>"; done
    want_imports=$(echo "$want_imports" | sort -k1,1 -n)
    if [ "$imports" != "$want_imports" ]; then
        echo "FAIL: $dll does not import exactly ordinals $EXPECTED_KERNEL_ORDINALS by ordinal from $KERNEL_DLL_NAME" >&2
        diff <(echo "$want_imports") <(echo "$imports") | sed 's/^/    /' >&2 || true
        ok=1
    fi
    local codec
    codec=$(list_imports "$dll" "$CODEC_DLL_NAME" | grep -v '^dll-blocks' || true)
    if [ -n "$codec" ]; then
        echo "FAIL: $dll imports from $CODEC_DLL_NAME, which it must load itself from its own folder:" >&2
        echo "$codec" | sed 's/^/    /' >&2
        ok=1
    fi
    check_dependencies "$dll" "$MODULE_ALLOWED_DLLS" || ok=1
    return $ok
}

check_dependencies() {
    local dll=$1 allowed=${2:-$ALLOWED_DLLS} ok=0 d
    for d in $(list_dlls "$dll"); do
        case " $allowed " in
        *" $d "*) ;;
        *)
            echo "FAIL: $dll depends on $d, which is neither a system DLL nor ours" >&2
            ok=1
            ;;
        esac
    done
    return $ok
}

check_kernel() {
    local dll=$1 ok=0 exports o line
    exports=$(list_exports "$dll")
    if [ -z "$exports" ]; then
        echo "FAIL: $dll has no export table" >&2
        return 1
    fi
    for o in $EXPECTED_KERNEL_ORDINALS; do
        line=$(echo "$exports" | awk -v o="$o" '$2 == o')
        if [ "$line" != "<none> $o" ]; then
            echo "FAIL: $dll ordinal $o: expected an unnamed export, found '${line:-nothing}'" >&2
            ok=1
        fi
    done
    check_dependencies "$dll" || ok=1
    # The services must not be reachable by name under any spelling.
    if echo "$exports" | grep -Eq '(^|,)_?Host(FillMemory|AllocTracked|FreeTracked|GetRow|CopyFile)(@[0-9]+)?( |,)'; then
        echo "FAIL: $dll exports a kernel service by name:" >&2
        echo "$exports" | grep -E 'Host(FillMemory|AllocTracked|FreeTracked|GetRow|CopyFile)' | sed 's/^/    /' >&2
        ok=1
    fi
    return $ok
}

self_test() {
    local cc=${CC_MINGW:-i686-w64-mingw32-gcc-posix}
    local dlltool=${DLLTOOL:-i686-w64-mingw32-dlltool}
    local dir failures=0
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' RETURN

    # A stand-in kernel: the five services with the host's stdcall
    # decorations, plus one host function by name.
    cat >"$dir/kernel.c" <<'EOF'
#include <stdint.h>
void __stdcall HostFillMemory(void *b, int32_t v, uint32_t n) { (void)b; (void)v; (void)n; }
void *__stdcall HostAllocTracked(uint32_t a, uint32_t b, int32_t l, const void *f) { (void)a; (void)b; (void)l; (void)f; return 0; }
void __stdcall HostFreeTracked(void *p, int32_t l, const void *f) { (void)p; (void)l; (void)f; }
uint32_t __stdcall HostGetRow(void *bm, void *d, int32_t r, uint32_t n) { (void)bm; (void)d; (void)r; return n; }
int32_t __stdcall HostCopyFile(const void *s, const void *d, int32_t f) { (void)s; (void)d; (void)f; return 1; }
uint32_t HostLiveBlocks(void) { return 0; }
EOF
    local kernel_services='    HostGetRow@16 @79 NONAME
    HostAllocTracked@16 @135 NONAME
    HostFreeTracked@12 @137 NONAME
    HostFillMemory@12 @146 NONAME
    HostCopyFile@12 @347 NONAME'
    printf 'LIBRARY hostkernel.dll\nEXPORTS\n%s\n    HostLiveBlocks\n' "$kernel_services" >"$dir/kernel_good.def"
    printf 'LIBRARY hostkernel.dll\nEXPORTS\n%s\n    HostLiveBlocks\n' \
        "${kernel_services/HostGetRow@16 @79 NONAME/HostGetRow = HostGetRow@16 @79}" >"$dir/kernel_named.def"
    printf 'LIBRARY hostkernel.dll\nEXPORTS\n%s\n    HostLiveBlocks\n' \
        "${kernel_services/@347 NONAME/@348 NONAME}" >"$dir/kernel_wrongord.def"

    # Import libraries: right (all by ordinal), one import by name, one wrong
    # ordinal.
    printf 'LIBRARY hostkernel.dll\nEXPORTS\n%s\n' "$kernel_services" >"$dir/imp_good.def"
    printf 'LIBRARY hostkernel.dll\nEXPORTS\n%s\n' "${kernel_services/@146 NONAME/@146}" >"$dir/imp_named.def"
    printf 'LIBRARY hostkernel.dll\nEXPORTS\n%s\n' "${kernel_services/@79 NONAME/@80 NONAME}" >"$dir/imp_wrongord.def"
    # A runtime DLL that a build which is not fully static would depend on.
    printf 'LIBRARY libwinpthread-1.dll\nEXPORTS\n    pthread_self\n' >"$dir/runtime.def"
    "$dlltool" --input-def "$dir/runtime.def" --dllname libwinpthread-1.dll --output-lib "$dir/libruntime.a"
    local v
    for v in good named wrongord; do
        "$dlltool" --input-def "$dir/imp_$v.def" --dllname hostkernel.dll --output-lib "$dir/libimp_$v.a"
        "$cc" -shared -static -o "$dir/kernel_$v.dll" "$dir/kernel.c" "$dir/kernel_$v.def"
    done

    # Stand-in modules: five stdcall entry points that use all five services.
    cat >"$dir/module.c" <<'EOF'
#include <stdint.h>
void __stdcall HostFillMemory(void *b, int32_t v, uint32_t n);
void *__stdcall HostAllocTracked(uint32_t a, uint32_t b, int32_t l, const void *f);
void __stdcall HostFreeTracked(void *p, int32_t l, const void *f);
uint32_t __stdcall HostGetRow(void *bm, void *d, int32_t r, uint32_t n);
int32_t __stdcall HostCopyFile(const void *s, const void *d, int32_t f);
int32_t __stdcall fltInfo(void *p) { HostFillMemory(p, 0, 4); return 1; }
int32_t __stdcall fltLoad(void *p) { HostFreeTracked(HostAllocTracked(1, 1, 0, p), 0, p); return 1; }
int32_t __stdcall fltSave(void *p) { return HostCopyFile(p, p, 0); }
int32_t __stdcall fltGetDimension(void *p) { return (int32_t)HostGetRow(p, p, 0, 1); }
int32_t __stdcall fltEnumDimensions(void *p) { (void)p; return 1; }
int32_t __stdcall fltExtra(void *p) { (void)p; return 1; }
EOF
    local entries='    fltInfo = fltInfo@4 @1
    fltLoad = fltLoad@4 @2
    fltSave = fltSave@4 @3
    fltGetDimension = fltGetDimension@4 @4
    fltEnumDimensions = fltEnumDimensions@4 @5'
    printf 'LIBRARY ecwfilter.dll\nEXPORTS\n%s\n' "$entries" >"$dir/mod_good.def"
    printf 'LIBRARY ecwfilter.dll\nEXPORTS\n%s\n' "${entries/@4 @4/@4 @6}" >"$dir/mod_wrongord.def"
    printf 'LIBRARY ecwfilter.dll\nEXPORTS\n%s\n    fltExtra = fltExtra@4 @6\n' "$entries" >"$dir/mod_extra.def"
    printf 'LIBRARY ecwfilter.dll\nEXPORTS\n%s\n    fltExtra = fltExtra@4 @6 NONAME\n' "$entries" >"$dir/mod_extranoname.def"
    printf 'LIBRARY ecwfilter.dll\nEXPORTS\n%s\n' "${entries/fltSave = fltSave@4/fltSave@4}" >"$dir/mod_decorated.def"
    printf 'LIBRARY ecwfilter.dll\nEXPORTS\n%s\n' "${entries/fltInfo = fltInfo@4 @1/fltInfo = fltInfo@4 @1 NONAME}" >"$dir/mod_noname.def"
    # A stand-in codec import library. The right module reaches the codec at
    # run time (LoadLibraryExW, GetProcAddress: kernel32 only); the wrong ones
    # import all ten functions, or one, from the codec DLL.
    { echo "LIBRARY ecwcodec.dll"; echo "EXPORTS"
      for n in $CODEC_FUNCTIONS; do echo "    $n"; done; } >"$dir/codec.def"
    "$dlltool" --input-def "$dir/codec.def" --dllname ecwcodec.dll --output-lib "$dir/libcodec_imp.a"
    cat >"$dir/codec_runtime.c" <<'EOF2'
#include <windows.h>
FARPROC useCodec(void) {
    HMODULE lib = LoadLibraryExW(L"ecwcodec.dll", NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    return lib ? GetProcAddress(lib, "NCScbmOpenFileView") : NULL;
}
EOF2
    codec_calls() { # function names...
        local n
        for n in "$@"; do echo "int $n(void);"; done
        echo "int useCodec(void) { return 0"
        for n in "$@"; do echo "    + $n()"; done
        echo "; }"
    }
    # shellcheck disable=SC2086
    codec_calls $CODEC_FUNCTIONS >"$dir/codec_imports.c"
    codec_calls NCScbmOpenFileView >"$dir/codec_import_one.c"
    build_module() { # name def import-lib [codec-source] [more libraries]
        local name=$1 def=$2 lib=$3 uses=${4:-codec_runtime}
        shift 3
        [ $# -gt 0 ] && shift
        "$cc" -shared -static -o "$dir/$name.dll" "$dir/module.c" "$dir/$uses.c" "$dir/$def.def" \
            -L"$dir" -l"$lib" -lcodec_imp "$@"
    }
    build_module good mod_good imp_good
    build_module wrongord mod_wrongord imp_good
    build_module extra mod_extra imp_good
    build_module extranoname mod_extranoname imp_good
    build_module decorated mod_decorated imp_good
    build_module noname mod_noname imp_good
    build_module importbyname mod_good imp_named
    build_module importwrongord mod_good imp_wrongord
    build_module codecimports mod_good imp_good codec_imports
    build_module codecimportone mod_good imp_good codec_import_one
    printf 'void *pthread_self(void);\nvoid *useRuntime(void) { return pthread_self(); }\n' >"$dir/uses_runtime.c"
    "$cc" -shared -static -o "$dir/runtimedep.dll" "$dir/module.c" "$dir/codec_runtime.c" "$dir/uses_runtime.c" \
        "$dir/mod_good.def" -L"$dir" -limp_good -lruntime

    expect() { # pass|fail description command...
        local want=$1 what=$2 got
        shift 2
        if "$@" 2>"$dir/err"; then got=pass; else got=fail; fi
        if [ "$got" = "$want" ] && [ "$got" = pass ]; then
            echo "ok: $what: passes"
        elif [ "$got" = "$want" ]; then
            echo "ok: $what: fails with: $(head -n 1 "$dir/err" | sed "s|$dir/||")"
        else
            echo "SELF-TEST FAILURE: $what: expected $want, got $got" >&2
            sed 's/^/    /' "$dir/err" >&2
            failures=$((failures + 1))
        fi
    }
    expect pass "correct module" check_module "$dir/good.dll"
    expect fail "entry point at a wrong ordinal" check_module "$dir/wrongord.dll"
    expect fail "an extra export by name" check_module "$dir/extra.dll"
    expect fail "an extra export by ordinal only" check_module "$dir/extranoname.dll"
    expect fail "an entry point exported with its decorated name" check_module "$dir/decorated.dll"
    expect fail "an entry point exported without a name" check_module "$dir/noname.dll"
    expect fail "a kernel service imported by name" check_module "$dir/importbyname.dll"
    expect fail "a kernel service imported at a wrong ordinal" check_module "$dir/importwrongord.dll"
    expect fail "a module importing the codec's functions" check_module "$dir/codecimports.dll"
    expect fail "a module importing one codec function" check_module "$dir/codecimportone.dll"
    expect fail "a module depending on a runtime DLL" check_module "$dir/runtimedep.dll"
    expect pass "correct kernel" check_kernel "$dir/kernel_good.dll"
    expect fail "kernel exporting a service by name" check_kernel "$dir/kernel_named.dll"
    expect fail "kernel with a service at a wrong ordinal" check_kernel "$dir/kernel_wrongord.dll"
    [ "$failures" -eq 0 ]
}

if [ "${1:-}" = "--self-test" ]; then
    self_test
    exit $?
fi
if [ "${1:-}" = "--dependencies" ]; then
    # The other binaries we ship (codec DLL, ecw.exe): system DLLs and ours
    # only, so that they run on a machine with nothing else installed.
    shift
    status=0
    for f in "$@"; do
        [ -f "$f" ] || { echo "FAIL: $f does not exist" >&2; status=1; continue; }
        check_dependencies "$f" "$ALLOWED_DLLS shell32.dll ole32.dll" || status=1
    done
    [ $status -eq 0 ] && echo "dependencies: $(for f in "$@"; do basename "$f"; done | tr '\n' ' ')only on system DLLs and ours"
    exit $status
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 MODULE.dll [KERNEL.dll] | --dependencies FILE... | --self-test" >&2
    exit 2
fi
for f in "$@"; do
    [ -f "$f" ] || { echo "FAIL: $f does not exist" >&2; exit 1; }
done
status=0
check_module "$1" || status=1
if [ $# -eq 2 ]; then check_kernel "$2" || status=1; fi
if [ $status -eq 0 ]; then
    echo "exports and imports: $(basename "$1")${2:+ and $(basename "$2")} as expected"
fi
exit $status
