# bash completion for quorvelctl                           -*- shell-script -*-

_quorvelctl() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="start stop status logs version doctor"
  local global_opts="--socket --json --help"

  # The value of an option that takes one.
  case $prev in
    --socket)
      COMPREPLY=($(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    -n)
      return
      ;;
    --restart)
      COMPREPLY=($(compgen -W "never on-failure" -- "$cur"))
      return
      ;;
  esac

  # The command, and how many operands follow it so far.
  local i command="" operands=0
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --socket) ((i++)) ;;
      -n) [ "$command" = logs ] && ((i++)) ;;
      --restart) [ "$command" = start ] && ((i++)) ;;
      -*) ;;
      *)
        if [ -z "$command" ]; then
          command=${words[i]}
        else
          ((operands++))
        fi
        ;;
    esac
  done

  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global_opts" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  case $command in
    start)
      # ENGINE, then CONFIG: both file names.
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--restart --help" -- "$cur"))
      elif ((operands < 2)); then
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
      fi
      ;;
    logs)
      COMPREPLY=($(compgen -W "-n --no-follow --help" -- "$cur"))
      ;;
    doctor)
      COMPREPLY=($(compgen -W "--json --help" -- "$cur"))
      ;;
    *)
      COMPREPLY=($(compgen -W "--help" -- "$cur"))
      ;;
  esac
} &&
  complete -F _quorvelctl quorvelctl
