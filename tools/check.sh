#!/usr/bin/env bash
# placeholder until the owner fills it in
exit 0
