#!/bin/sh
# Compiler launcher of the CUDA kernel modules: runs the compile command (and
# any further launcher, such as ccache) and keeps what it printed on standard
# error, the assembler's per-kernel resource report, beside the object file
# as OBJECT.report, so that tools/cuda_resource_report.py reads the build's
# own report instead of compiling every module again. The output still goes
# to standard error as well.
#   keep_nvcc_report.sh COMMAND... -o OBJECT ...
object=
previous=
for word in "$@"; do
  [ "$previous" = "-o" ] && object=$word
  previous=$word
done
if [ -z "$object" ]; then
  exec "$@"
fi
"$@" 2> "$object.report.tmp"
status=$?
cat "$object.report.tmp" >&2
if [ "$status" -eq 0 ]; then
  # Dated after the object, which is how the report tool knows it current.
  mv "$object.report.tmp" "$object.report" && touch "$object.report"
else
  rm -f "$object.report.tmp" "$object.report"
fi
exit "$status"
