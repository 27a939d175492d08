# bash completion for kivo, the KivoLib command-line tool.
# Installed as share/bash-completion/completions/kivo; to try it from a
# source tree: source cli/completion/kivo.bash

_kivo_commands="version host-id decode register unregister apps app-info df timeouts blocks alloc info rename visibility limit free write read lock unlock groups group members devices targets"
_kivo_group_commands="add info rename perms rm"
_kivo_members_commands="add ls rm"
_kivo_global_options="--url --user --password-file --device -d --targets --targets-file --config --host-uuid --cert --cert-name --kerberos --app-vendor --app-name --app-version --json --quiet --trace --help --version"

# The options of one command (its own, not the global ones).
_kivo_command_options() {
  case "$1" in
    version) echo "--library" ;;
    host-id) echo "--init" ;;
    devices) echo "--expand" ;;
    decode) echo "--network" ;;
    unregister) echo "--remove" ;;
    blocks) echo "--all" ;;
    alloc) echo "--size --visibility" ;;
    write) echo "--offset" ;;
    read) echo "--offset --size" ;;
    groups | "group info" | "group rename" | "group perms" | "group rm" | "members add" | "members ls" | "members rm")
      echo "--scope" ;;
    "group add") echo "--scope --perms" ;;
  esac
}

_kivo() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion || return
  else
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD - 1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  # Values of options.
  case "$prev" in
    --device | -d)
      # The names of the configuration (devices and groups), as kivo devices
      # lists them; after a comma, the next name of the list.
      local names prefix=""
      [[ "$cur" == *,* ]] && prefix="${cur%,*},"
      names=$(kivo devices 2>/dev/null | awk '/^groups:/ { g = 1; next }
        g { if (NF) print $1; next } NR > 1 && NF { sub(/:.*/, "", $1); print $1 }')
      COMPREPLY=($(compgen -P "$prefix" -W "$names" -- "${cur##*,}"))
      return ;;
    --password-file | --cert | --config | --targets-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --visibility)
      COMPREPLY=($(compgen -W "private readable writable" -- "$cur"))
      return ;;
    --scope)
      COMPREPLY=($(compgen -W "app device" -- "$cur"))
      return ;;
    --url | --user | --cert-name | --app-vendor | --app-name | --app-version | --size | --offset | --perms | \
      --targets | --host-uuid)
      return ;;
  esac

  # The command words seen so far (skipping options and their values).
  local i command="" positional=0 word
  for ((i = 1; i < cword; i++)); do
    word="${words[i]}"
    case "$word" in
      --url | --user | --password-file | --cert | --cert-name | --app-vendor | --app-name | --app-version | \
        --size | --offset | --perms | --visibility | --scope | --device | -d | --targets | --targets-file | \
        --config | --host-uuid)
        ((i++)) ;;
      -*) ;;
      *)
        if [[ -z "$command" ]]; then
          command="$word"
        elif [[ ( "$command" == group || "$command" == members ) && "$command" != *" "* ]]; then
          command="$command $word"
        else
          ((positional++))
        fi ;;
    esac
  done

  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$_kivo_global_options $(_kivo_command_options "$command")" -- "$cur"))
    return
  fi
  case "$command" in
    "") COMPREPLY=($(compgen -W "$_kivo_commands" -- "$cur")) ;;
    group) COMPREPLY=($(compgen -W "$_kivo_group_commands" -- "$cur")) ;;
    members) COMPREPLY=($(compgen -W "$_kivo_members_commands" -- "$cur")) ;;
    visibility)
      [[ $positional -eq 1 ]] && COMPREPLY=($(compgen -W "private readable writable" -- "$cur")) ;;
    write | read)
      [[ $positional -eq 1 ]] && COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}

complete -F _kivo kivo
