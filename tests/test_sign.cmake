# Runs the built sealkit.
add_dependencies(${name} sealkit)
