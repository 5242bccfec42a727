#!/usr/bin/env bash
echo "delivery checks: not written yet"
