# Prompt marks for a POSIX shell, read at its start through $ENV: the prompt says where it
# starts and ends and the exit code of the command before it, in escape sequences that nothing
# shows. A shell that runs its user's own $ENV file first.
if [ -n "${__kelto_user_env-}" ]; then
  . "$__kelto_user_env"
fi
unset __kelto_user_env
__kelto_esc=$(printf '\033')
__kelto_bel=$(printf '\007')
PS1="${__kelto_esc}]133;D;\$?${__kelto_bel}${__kelto_esc}]133;A${__kelto_bel}${PS1-\$ }${__kelto_esc}]133;B${__kelto_bel}"
PS2="${__kelto_esc}]133;A;k=s${__kelto_bel}${PS2-> }${__kelto_esc}]133;B${__kelto_bel}"
unset __kelto_esc __kelto_bel
