add_dependencies(${name} stepgate sealkit qx_dec.sbin)
