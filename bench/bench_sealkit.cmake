# Runs the built sealkit and the system's gpg.
add_dependencies(${name} sealkit)
target_compile_definitions(${name} PRIVATE VK_SEALKIT_BIN="$<TARGET_FILE:sealkit>")
