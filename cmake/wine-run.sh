#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and display (set by ./qv).
export WINEDEBUG=-all
export WINEPREFIX="${QV_WINEPREFIX:-$HOME/.cache/qavira/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
