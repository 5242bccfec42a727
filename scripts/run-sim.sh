#!/bin/sh
# The live demo; the service itself is not ready yet.
echo "hatmon: the live demo arrives with the service."
