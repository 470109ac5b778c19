# Prompt marks for zsh, which finds this file through ZDOTDIR: the user's own ZDOTDIR goes back
# in place first, so that zsh reads the user's startup files as it would have, this one's
# hooks included. Before each prompt: the exit code of the command before it (D) and PS1
# wrapped in the prompt's start and end (A, B), again should a startup file set PS1; before
# each command: where its output starts (C). Escape sequences that nothing shows.
if [[ -n "${__kelto_zdotdir-}" ]]; then
  ZDOTDIR=$__kelto_zdotdir
else
  unset ZDOTDIR
fi
unset __kelto_zdotdir
[[ -r "${ZDOTDIR:-$HOME}/.zshenv" ]] && source "${ZDOTDIR:-$HOME}/.zshenv"

__kelto_precmd() {
  local code=$?
  printf '\033]133;D;%s\007' "$code"
  [[ "$PS1" == *'133;B'* ]] || PS1=$'%{\e]133;A\a%}'"$PS1"$'%{\e]133;B\a%}'
  return $code
}
__kelto_preexec() {
  printf '\033]133;C\007'
}
# Output without a final line feed would end with zsh's mark for it, which comes before the
# hook that says the command ended.
PROMPT_EOL_MARK=''
typeset -ga precmd_functions preexec_functions
precmd_functions+=(__kelto_precmd)
preexec_functions+=(__kelto_preexec)
