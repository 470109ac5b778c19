# Prompt marks for a POSIX shell, read at its start through $ENV: the prompt says where it
# starts and ends and the exit code of the command before it, in escape sequences that nothing
# shows. Such a shell cannot mark where a command's output starts; the orchestrator takes the
# line feed that ends the echoed command line instead. The user's own $ENV file runs first.
if [ -n "${__kelto_user_env-}" ]; then
  . "$__kelto_user_env"
fi
unset __kelto_user_env
__kelto_esc=$(printf '\033')
__kelto_bel=$(printf '\007')
PS1="${__kelto_esc}]133;D;\$?${__kelto_bel}${__kelto_esc}]133;A${__kelto_bel}${PS1-\$ }${__kelto_esc}]133;B${__kelto_bel}"
# A terminal echoes the lines of a command typed at once before the shell reads them, so its
# continuation prompts come after all of their echoes: the output starts after the last one.
PS2="${PS2-> }${__kelto_esc}]133;C${__kelto_bel}"
unset __kelto_esc __kelto_bel
