#!/bin/sh
# Stands in for a GPU build of llama-server whose Vulkan driver cannot allocate device memory:
# it lists no devices, and a launch ends at model load with the driver's message, as the real
# GPU build does on such a machine.
for arg in "$@"; do
  if [ "$arg" = "--list-devices" ]; then
    echo "Available devices:"
    echo "  (none)"
    exit 0
  fi
done
echo "load_tensors: loading model tensors, this can take a while..." >&2
echo "ggml_vulkan: Device memory allocation of size 123 failed." >&2
echo "llama_model_load: error loading model: vk::Device::allocateMemory: ErrorOutOfDeviceMemory" >&2
exit 1
