#!/usr/bin/env bash
echo "kernel tests: not written yet"
