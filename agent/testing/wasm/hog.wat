;; Allocates without end: grows its memory 1 MiB at a time and touches every
;; page of what it got, so the memory is really used. When the memory
;; cannot grow any more it exits with status 3; a limit that stops it first
;; ends the run from outside.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    (local $page i32)
    (local $end i32)
    (loop $more
      (if (i32.eq (memory.grow (i32.const 16)) (i32.const -1))
        (then (call $proc_exit (i32.const 3))))
      (local.set $end (i32.mul (memory.size) (i32.const 65536)))
      (block $done
        (loop $touch
          (br_if $done (i32.ge_u (local.get $page) (local.get $end)))
          (i32.store8 (local.get $page) (i32.const 1))
          (local.set $page (i32.add (local.get $page) (i32.const 4096)))
          (br $touch)))
      (br $more))))
