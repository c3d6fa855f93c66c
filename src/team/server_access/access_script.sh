# Kelvantrim team server access.
#
# This text is fixed and embedded in the program; nothing in it is ever built from input. Every
# value arrives as a positional parameter that the program validated and single-quoted, and the
# script validates each one again before it uses it.
#
# Operations and their parameters:
#   provision GRANT_ID USER MODE LEVEL KEY      mode created|existing|root, level root|sudo|user,
#                                               key a single-line ssh-ed25519 key
#   revoke GRANT_ID USER MODE HOW ARCHIVE       how lock|delete|key_only, archive 0|1
#   accounts                                    lists root and the accounts with uid 1000 or more
#
# Output is line based: "KLV_OK key=value ...", "KLV_WARN code" and "KLV_ERR code detail" (then
# exit status 3). Anything else is ignored by the application.
# shellcheck disable=SC2015,SC2016

set -u
umask 077
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL
# Our own folder: /etc/kelvantrim belongs to the desktop program's machine policy.
STATE_DIR=/etc/kelvantrim-access
GRANTS_DIR=/etc/kelvantrim-access/grants
BACKUP_DIR=/var/backups/kelvantrim
REMOVED=

fail() {
    printf 'KLV_ERR %s %s\n' "$1" "${2:-}"
    exit 3
}

warn() {
    printf 'KLV_WARN %s\n' "$1"
}

have() {
    command -v "$1" >/dev/null 2>&1
}

valid_user() {
    case $1 in
    '' | *[!a-z0-9_-]*) return 1 ;;
    [a-z_]*) ;;
    *) return 1 ;;
    esac
    [ "${#1}" -le 32 ]
}

valid_grant() {
    case $1 in
    '' | *[!0-9a-f-]*) return 1 ;;
    esac
    [ "${#1}" -eq 36 ]
}

valid_key() {
    case $1 in
    'ssh-ed25519 '*) ;;
    *) return 1 ;;
    esac
    vk_blob=${1#ssh-ed25519 }
    case $vk_blob in
    '' | *[!A-Za-z0-9+/=]*) return 1 ;;
    esac
    [ "${#vk_blob}" -le 128 ]
}

pw_line() {
    if have getent; then
        getent passwd "$1" 2>/dev/null | head -n 1
    else
        grep "^$1:" /etc/passwd 2>/dev/null | head -n 1
    fi
}

pw_field() {
    printf '%s\n' "$1" | cut -d: -f"$2"
}

marker_get() {
    [ -f "$1" ] || return 0
    sed -n "s/^$2=//p" "$1" | head -n 1
}

write_marker() {
    mkdir -p "$GRANTS_DIR" || fail useradd_failed marker
    chmod 700 "$STATE_DIR" "$GRANTS_DIR" || fail useradd_failed marker
    wm_tmp=$(mktemp "$GRANTS_DIR/.marker.XXXXXX") || fail useradd_failed marker
    printf 'user=%s\ncreated=%s\nuid=%s\nsudo=%s\n' "$2" "$3" "$4" "$5" >"$wm_tmp" &&
        chmod 600 "$wm_tmp" && mv -f "$wm_tmp" "$1" || {
        rm -f "$wm_tmp"
        fail useradd_failed marker
    }
}

# The first value of a setting in `sshd -T` output ($1), all values when $3 is "all".
sshd_value() {
    if [ "${3:-}" = all ]; then
        printf '%s\n' "$1" | sed -n "s/^$2 //p"
    else
        printf '%s\n' "$1" | sed -n "s/^$2 //p" | head -n 1
    fi
}

check_sshd() {
    cs_bin=$(command -v sshd 2>/dev/null) || cs_bin=/usr/sbin/sshd
    cs_conf=$("$cs_bin" -T -C "user=$1,host=localhost,addr=127.0.0.1" 2>/dev/null) || {
        warn sshd_config_unreadable
        return 0
    }
    cs_akf=$(sshd_value "$cs_conf" authorizedkeysfile)
    case $cs_akf in
    '.ssh/authorized_keys' | '.ssh/authorized_keys .ssh/authorized_keys2') ;;
    *) fail authorized_keys_unsupported "$cs_akf" ;;
    esac
    if [ "$1" = root ]; then
        case $(sshd_value "$cs_conf" permitrootlogin) in
        no | forced-commands-only) fail root_login_disabled ;;
        esac
    fi
    cs_groups=$(id -Gn "$1" 2>/dev/null) || cs_groups=
    cs_out=0
    # Entries may hold patterns: no file name expansion while they are split.
    set -f
    cs_list=$(sshd_value "$cs_conf" allowusers all)
    if [ -n "$cs_list" ]; then
        cs_out=1
        for cs_e in $cs_list; do
            case $cs_e in
            "$1" | *'*'* | *'?'* | *@*) cs_out=0 ;;
            esac
        done
    fi
    for cs_e in $(sshd_value "$cs_conf" denyusers all); do
        [ "$cs_e" = "$1" ] && cs_out=1
    done
    cs_list=$(sshd_value "$cs_conf" allowgroups all)
    if [ -n "$cs_list" ]; then
        cs_in=0
        for cs_e in $cs_list; do
            case $cs_e in
            *'*'* | *'?'*) cs_in=1 ;;
            esac
            for cs_g in $cs_groups; do
                [ "$cs_e" = "$cs_g" ] && cs_in=1
            done
        done
        [ "$cs_in" = 1 ] || cs_out=1
    fi
    for cs_e in $(sshd_value "$cs_conf" denygroups all); do
        for cs_g in $cs_groups; do
            [ "$cs_e" = "$cs_g" ] && cs_out=1
        done
    done
    set +f
    [ "$cs_out" = 1 ] && warn sshd_excludes_user
    return 0
}

# Edits authorized_keys as the account itself: the home is the account's, so root never
# writes there. Parameters: home, key to add (may be empty), the grant's key marker.
KEYS_EDIT='set -eu
umask 077
cd "$1"
mkdir -p .ssh
chmod 700 .ssh
tmp=$(mktemp .ssh/.klv-keys.XXXXXX)
n=0
if [ -f .ssh/authorized_keys ]; then
    n=$(grep -c -- " $3\$" .ssh/authorized_keys || true)
    grep -v -- " $3\$" .ssh/authorized_keys >"$tmp" || {
        rc=$?
        if [ "$rc" -gt 1 ]; then
            rm -f "$tmp"
            exit 1
        fi
    }
fi
if [ -n "$2" ]; then
    printf "%s %s\n" "$2" "$3" >>"$tmp"
fi
chmod 600 "$tmp"
mv -f "$tmp" .ssh/authorized_keys
printf "removed=%s\n" "${n:-0}"'

as_account() {
    aa_user=$1
    shift
    if [ "$aa_user" = root ]; then
        /bin/sh -c "$KEYS_EDIT" klv-keys "$@"
    elif have sudo && sudo -n -u "$aa_user" true </dev/null >/dev/null 2>&1; then
        sudo -n -u "$aa_user" /bin/sh -c "$KEYS_EDIT" klv-keys "$@"
    else
        for aa_arg in "$@"; do
            case $aa_arg in
            *"'"*) return 1 ;;
            esac
        done
        su -s /bin/sh -c "/bin/sh -c '$KEYS_EDIT' klv-keys '$1' '$2' '$3'" "$aa_user"
    fi
}

edit_keys() {
    ek_home=$(pw_field "$2" 6)
    case $ek_home in
    /*) ;;
    *) fail user_missing home ;;
    esac
    if [ ! -d "$ek_home" ]; then
        if [ -z "$3" ]; then
            REMOVED=0
            return 0
        fi
        fail user_missing home
    fi
    ek_out=$(as_account "$1" "$ek_home" "$3" "klv-grant:$4" </dev/null) ||
        fail unexpected_output keys
    REMOVED=$(printf '%s\n' "$ek_out" | sed -n 's/^removed=//p' | head -n 1)
}

kill_sessions() {
    if have pkill; then
        pkill -KILL -u "$1" >/dev/null 2>&1
        ks_rc=$?
        [ "$ks_rc" -le 1 ] && return 0
    fi
    for ks_proc in /proc/[0-9]*; do
        ks_uid=$(stat -c %u "$ks_proc" 2>/dev/null) || continue
        [ "$ks_uid" = "$2" ] && kill -KILL "${ks_proc#/proc/}" 2>/dev/null
    done
    return 0
}

sudoers_file() {
    printf '/etc/sudoers.d/kelvantrim-%s' "$1"
}

sudo_ready() {
    have sudo && have visudo || fail sudo_not_installed
    grep -Eq '^[[:space:]]*[#@]includedir[[:space:]]+/etc/sudoers\.d/?[[:space:]]*$' \
        /etc/sudoers 2>/dev/null || fail sudoers_dropin_unsupported
}

grant_sudo() {
    sudo_ready
    mkdir -p "$STATE_DIR" && chmod 700 "$STATE_DIR" || fail sudoers_invalid
    gs_tmp=$(mktemp "$STATE_DIR/.sudoers.XXXXXX") || fail sudoers_invalid
    printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$1" >"$gs_tmp" || {
        rm -f "$gs_tmp"
        fail sudoers_invalid
    }
    visudo -cf "$gs_tmp" >/dev/null 2>&1 || {
        rm -f "$gs_tmp"
        fail sudoers_invalid
    }
    chmod 440 "$gs_tmp" && mv -f "$gs_tmp" "$(sudoers_file "$1")" || {
        rm -f "$gs_tmp"
        fail sudoers_invalid
    }
}

sudo_kept_by_other_grant() {
    [ -d "$GRANTS_DIR" ] || return 1
    for sk_file in "$GRANTS_DIR"/*; do
        [ -f "$sk_file" ] || continue
        [ "$sk_file" = "$GRANTS_DIR/$2" ] && continue
        case $sk_file in
        *.revoked) continue ;;
        esac
        [ "$(marker_get "$sk_file" user)" = "$1" ] &&
            [ "$(marker_get "$sk_file" uid)" = "$3" ] &&
            [ "$(marker_get "$sk_file" sudo)" = 1 ] && return 0
    done
    return 1
}

drop_sudo() {
    sudo_kept_by_other_grant "$1" "$2" "$3" || rm -f "$(sudoers_file "$1")"
}

forget_account() {
    rm -f "$(sudoers_file "$1")"
    [ -d "$GRANTS_DIR" ] || return 0
    for fa_file in "$GRANTS_DIR"/*; do
        [ -f "$fa_file" ] || continue
        [ "$(marker_get "$fa_file" user)" = "$1" ] || continue
        if [ -n "${2:-}" ] && [ "$(marker_get "$fa_file" uid)" != "$2" ]; then
            continue
        fi
        rm -f "$fa_file"
    done
}

already_privileged() {
    [ "$(id -u "$1" 2>/dev/null)" = 0 ] && return 0
    for ap_group in $(id -Gn "$1" 2>/dev/null); do
        case $ap_group in
        sudo | wheel | admin) return 0 ;;
        esac
    done
    have sudo && sudo -n -l -U "$1" </dev/null 2>/dev/null | grep -q 'may run' && return 0
    return 1
}

key_fingerprint() {
    have ssh-keygen || return 0
    kf_tmp=$(mktemp 2>/dev/null) || return 0
    printf '%s\n' "$1" >"$kf_tmp"
    ssh-keygen -lf "$kf_tmp" 2>/dev/null | cut -d' ' -f2
    rm -f "$kf_tmp"
}

create_account() {
    if [ -x /bin/bash ]; then ca_shell=/bin/bash; else ca_shell=/bin/sh; fi
    if have useradd; then
        useradd -m -s "$ca_shell" "$1" >/dev/null 2>&1 || fail useradd_failed useradd
    elif have adduser; then
        adduser -D -s "$ca_shell" "$1" >/dev/null 2>&1 || fail useradd_failed adduser
    else
        fail useradd_failed tools
    fi
    # No password, yet not locked: with "UsePAM no" sshd refuses keys for a locked account.
    { have chpasswd && printf '%s:*\n' "$1" | chpasswd -e >/dev/null 2>&1; } ||
        { have usermod && usermod -p '*' "$1" >/dev/null 2>&1; } ||
        fail useradd_failed password
}

lock_account() {
    if have usermod; then
        usermod -L -e 1 "$1" >/dev/null 2>&1 || fail useradd_failed usermod
    else
        if ! passwd -l "$1" >/dev/null 2>&1; then
            grep -q "^$1:!" /etc/shadow 2>/dev/null || fail useradd_failed passwd
        fi
        if have chage && chage -E 0 "$1" >/dev/null 2>&1; then :; else warn lock_partial; fi
    fi
}

archive_home() {
    ah_home=$(pw_field "$2" 6)
    if [ ! -d "$ah_home" ]; then
        warn home_missing
        return 0
    fi
    mkdir -p "$BACKUP_DIR" && chmod 700 "$BACKUP_DIR" || fail archive_failed directory
    ah_file="$BACKUP_DIR/$1-$(date -u +%Y%m%dT%H%M%SZ).tar.gz"
    if ! (umask 077 && tar -czf "$ah_file" -C "$ah_home" .) >/dev/null 2>&1; then
        rm -f "$ah_file"
        fail archive_failed tar
    fi
    chmod 600 "$ah_file" || fail archive_failed tar
    printf 'KLV_OK archive=%s\n' "$ah_file"
}

delete_account() {
    if have userdel; then
        userdel -r "$1" >/dev/null 2>&1
        da_rc=$?
        [ "$da_rc" -eq 0 ] || [ "$da_rc" -eq 12 ] || fail useradd_failed userdel
    elif have deluser; then
        deluser --remove-home "$1" >/dev/null 2>&1 || deluser "$1" >/dev/null 2>&1 ||
            fail useradd_failed deluser
    else
        fail useradd_failed tools
    fi
    [ -z "$(pw_line "$1")" ] || fail useradd_failed userdel
}

op_provision() {
    p_grant=$1
    p_user=$2
    p_mode=$3
    p_level=$4
    p_key=$5
    valid_grant "$p_grant" || fail unexpected_output grant
    valid_user "$p_user" || fail unexpected_output user
    valid_key "$p_key" || fail member_key_mismatch key
    case $p_mode/$p_level in
    created/sudo | created/user | existing/sudo | existing/user)
        [ "$p_user" != root ] || fail unexpected_output user
        ;;
    root/root) [ "$p_user" = root ] || fail unexpected_output user ;;
    *) fail unexpected_output mode ;;
    esac
    check_sshd "$p_user"
    if [ "$p_level" = sudo ]; then sudo_ready; fi

    p_marker="$GRANTS_DIR/$p_grant"
    p_pw=$(pw_line "$p_user")
    if [ "$p_mode" = created ]; then
        if [ -n "$p_pw" ]; then
            [ "$(marker_get "$p_marker" created)" = 1 ] &&
                [ "$(marker_get "$p_marker" user)" = "$p_user" ] &&
                [ "$(marker_get "$p_marker" uid)" = "$(pw_field "$p_pw" 3)" ] ||
                fail user_exists
        else
            # A rule or marker left by an earlier account of that name is not the new one's.
            forget_account "$p_user"
            create_account "$p_user"
            p_pw=$(pw_line "$p_user")
            [ -n "$p_pw" ] || fail useradd_failed lookup
        fi
        p_created=1
    else
        [ -n "$p_pw" ] || fail user_missing
        if [ "$(marker_get "$p_marker" created)" = 1 ]; then p_created=1; else p_created=0; fi
    fi

    p_uid=$(pw_field "$p_pw" 3)
    p_sudo=$(marker_get "$p_marker" sudo)
    [ -n "$p_sudo" ] || p_sudo=0
    write_marker "$p_marker" "$p_user" "$p_created" "$p_uid" "$p_sudo"
    if [ "$p_level" = sudo ]; then
        grant_sudo "$p_user"
        write_marker "$p_marker" "$p_user" "$p_created" "$p_uid" 1
    elif [ "$p_level" = user ] && [ "$p_sudo" = 1 ]; then
        drop_sudo "$p_user" "$p_grant" "$p_uid"
        write_marker "$p_marker" "$p_user" "$p_created" "$p_uid" 0
    fi
    if [ "$p_level" = user ]; then
        if [ -e "$(sudoers_file "$p_user")" ]; then
            warn sudo_kept_by_other_grant
        elif [ "$p_mode" = existing ] && already_privileged "$p_user"; then
            warn existing_account_privileged
        fi
    fi

    edit_keys "$p_user" "$p_pw" "$p_key" "$p_grant"
    printf 'KLV_OK user=%s uid=%s created=%s fingerprint=%s\n' "$p_user" "$p_uid" \
        "$p_created" "$(key_fingerprint "$p_key")"
}

op_revoke() {
    r_grant=$1
    r_user=$2
    r_mode=$3
    r_how=$4
    r_archive=$5
    valid_grant "$r_grant" || fail unexpected_output grant
    valid_user "$r_user" || fail unexpected_output user
    case $r_mode/$r_how in
    created/lock | created/delete | created/key_only | existing/key_only | root/key_only) ;;
    *) fail unexpected_output mode ;;
    esac
    case $r_archive in
    0 | 1) ;;
    *) fail unexpected_output archive ;;
    esac

    r_plain="$GRANTS_DIR/$r_grant"
    r_revoked="$r_plain.revoked"
    r_marker=$r_plain
    if [ ! -f "$r_plain" ] && [ -f "$r_revoked" ]; then r_marker=$r_revoked; fi

    r_pw=$(pw_line "$r_user")
    if [ -z "$r_pw" ]; then
        rm -f "$(sudoers_file "$r_user")" "$r_plain" "$r_revoked"
        warn already_removed
        printf 'KLV_OK user=%s removed=0\n' "$r_user"
        return 0
    fi
    r_uid=$(pw_field "$r_pw" 3)
    r_own=0
    [ "$(marker_get "$r_marker" created)" = 1 ] &&
        [ "$(marker_get "$r_marker" user)" = "$r_user" ] &&
        [ "$(marker_get "$r_marker" uid)" = "$r_uid" ] && r_own=1
    if [ "$r_how" != key_only ] && [ "$r_own" != 1 ]; then fail not_created_by_kelvantrim; fi

    edit_keys "$r_user" "$r_pw" "" "$r_grant"
    [ "${REMOVED:-0}" = 0 ] && warn already_removed
    if [ "$(marker_get "$r_marker" sudo)" = 1 ] &&
        [ "$(marker_get "$r_marker" user)" = "$r_user" ]; then
        drop_sudo "$r_user" "$r_grant" "$r_uid"
    fi

    case $r_how in
    lock)
        lock_account "$r_user"
        kill_sessions "$r_user" "$r_uid"
        if [ "$r_marker" != "$r_revoked" ]; then mv -f "$r_marker" "$r_revoked" 2>/dev/null; fi
        ;;
    delete)
        kill_sessions "$r_user" "$r_uid"
        if [ "$r_archive" = 1 ]; then archive_home "$r_user" "$r_pw"; fi
        delete_account "$r_user"
        forget_account "$r_user" "$r_uid"
        rm -f "$r_plain" "$r_revoked"
        ;;
    key_only)
        rm -f "$r_plain" "$r_revoked"
        ;;
    esac
    printf 'KLV_OK user=%s removed=%s\n' "$r_user" "${REMOVED:-0}"
}

op_accounts() {
    if have getent; then getent passwd; else cat /etc/passwd; fi 2>/dev/null |
        awk -F: '$1 == "root" || ($3 >= 1000 && $3 != 65534) { print $1 " " $3 }' |
        while read -r ac_name ac_uid; do
            valid_user "$ac_name" || continue
            case $ac_uid in
            '' | *[!0-9]*) continue ;;
            esac
            printf 'KLV_OK account=%s uid=%s\n' "$ac_name" "$ac_uid"
        done | head -n 500
}

KLV_OP=${1:-}
[ "$#" -gt 0 ] && shift
case $KLV_OP in
provision)
    [ "$#" -eq 5 ] || fail unexpected_output arguments
    op_provision "$@"
    ;;
revoke)
    [ "$#" -eq 5 ] || fail unexpected_output arguments
    op_revoke "$@"
    ;;
accounts)
    [ "$#" -eq 0 ] || fail unexpected_output arguments
    op_accounts
    ;;
*) fail unexpected_output operation ;;
esac
