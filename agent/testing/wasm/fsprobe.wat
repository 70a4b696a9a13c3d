;; Runs the file-system operations its arguments name, relative to its first
;; preopened directory (descriptor 3), following symbolic links, and writes
;; what happened to "report.txt" in that directory, one line each:
;;   read PATH            "read PATH: <what it read>" or "read PATH: error N"
;;   write PATH           creates or truncates PATH and writes "PWNED\n" into
;;                        it: "write PATH: ok" or "write PATH: error N"
;;   symlink TARGET LINK  makes LINK point at TARGET: "symlink LINK: ok"/error
;;   link OLD NEW         makes NEW a hard link of OLD: "link NEW: ok"/error
;; N is the WASI error number. Without a report file it reports to standard
;; output.
(module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open"
    (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_symlink"
    (func $path_symlink (param i32 i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_link"
    (func $path_link (param i32 i32 i32 i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 2)
  (global $out (mut i32) (i32.const 1))
  (data (i32.const 64) "report.txt")
  (data (i32.const 80) "read ")
  (data (i32.const 88) "write ")
  (data (i32.const 96) "symlink ")
  (data (i32.const 112) "link ")
  (data (i32.const 120) ": ok\n")
  (data (i32.const 128) ": error ")
  (data (i32.const 144) ": ")
  (data (i32.const 152) "PWNED\n")
  (data (i32.const 160) "\n")
  ;; Memory: 0-7 the output iovec, 8-15 the input iovec, 16-31 results,
  ;; 200-231 number text, 1024- argument pointers, 4096- argument text,
  ;; 32768- read buffer (4096 bytes).

  (func $emit (param $ptr i32) (param $len i32)
    (i32.store (i32.const 0) (local.get $ptr))
    (i32.store (i32.const 4) (local.get $len))
    (drop (call $fd_write (global.get $out) (i32.const 0) (i32.const 1) (i32.const 28))))

  (func $strlen (param $p i32) (result i32)
    (local $n i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $p) (local.get $n)))))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $n))

  (func $emit_str (param $p i32)
    (call $emit (local.get $p) (call $strlen (local.get $p))))

  (func $emit_num (param $n i32)
    (local $at i32)
    (local.set $at (i32.const 231))
    (loop $digit
      (local.set $at (i32.sub (local.get $at) (i32.const 1)))
      (i32.store8 (local.get $at) (i32.add (i32.const 48) (i32.rem_u (local.get $n) (i32.const 10))))
      (local.set $n (i32.div_u (local.get $n) (i32.const 10)))
      (br_if $digit (i32.ne (local.get $n) (i32.const 0))))
    (call $emit (local.get $at) (i32.sub (i32.const 231) (local.get $at))))

  ;; ": ok\n" for 0, ": error N\n" otherwise.
  (func $emit_result (param $err i32)
    (if (i32.eqz (local.get $err))
      (then (call $emit (i32.const 120) (i32.const 5)))
      (else
        (call $emit (i32.const 128) (i32.const 8))
        (call $emit_num (local.get $err))
        (call $emit (i32.const 160) (i32.const 1)))))

  (func $arg (param $i i32) (result i32)
    (i32.load (i32.add (i32.const 1024) (i32.mul (local.get $i) (i32.const 4)))))

  (func $read (param $path i32)
    (local $err i32) (local $fd i32)
    (call $emit (i32.const 80) (i32.const 5))
    (call $emit_str (local.get $path))
    ;; lookup: follow links; rights: fd_read
    (local.set $err (call $path_open (i32.const 3) (i32.const 1) (local.get $path) (call $strlen (local.get $path))
                                     (i32.const 0) (i64.const 2) (i64.const 0) (i32.const 0) (i32.const 24)))
    (if (local.get $err) (then (call $emit_result (local.get $err)) (return)))
    (local.set $fd (i32.load (i32.const 24)))
    (i32.store (i32.const 8) (i32.const 32768))
    (i32.store (i32.const 12) (i32.const 4096))
    (local.set $err (call $fd_read (local.get $fd) (i32.const 8) (i32.const 1) (i32.const 20)))
    (drop (call $fd_close (local.get $fd)))
    (if (local.get $err) (then (call $emit_result (local.get $err)) (return)))
    (call $emit (i32.const 144) (i32.const 2))
    (call $emit (i32.const 32768) (i32.load (i32.const 20)))
    (call $emit (i32.const 160) (i32.const 1)))

  (func $write (param $path i32)
    (local $err i32) (local $fd i32)
    (call $emit (i32.const 88) (i32.const 6))
    (call $emit_str (local.get $path))
    ;; oflags: create | truncate; rights: fd_write
    (local.set $err (call $path_open (i32.const 3) (i32.const 1) (local.get $path) (call $strlen (local.get $path))
                                     (i32.const 9) (i64.const 64) (i64.const 0) (i32.const 0) (i32.const 24)))
    (if (local.get $err) (then (call $emit_result (local.get $err)) (return)))
    (local.set $fd (i32.load (i32.const 24)))
    (i32.store (i32.const 8) (i32.const 152))
    (i32.store (i32.const 12) (i32.const 6))
    (local.set $err (call $fd_write (local.get $fd) (i32.const 8) (i32.const 1) (i32.const 20)))
    (drop (call $fd_close (local.get $fd)))
    (call $emit_result (local.get $err)))

  (func $symlink (param $target i32) (param $link i32)
    (call $emit (i32.const 96) (i32.const 8))
    (call $emit_str (local.get $link))
    (call $emit_result
      (call $path_symlink (local.get $target) (call $strlen (local.get $target))
                          (i32.const 3) (local.get $link) (call $strlen (local.get $link)))))

  (func $link (param $old i32) (param $new i32)
    (call $emit (i32.const 112) (i32.const 5))
    (call $emit_str (local.get $new))
    (call $emit_result
      (call $path_link (i32.const 3) (i32.const 1) (local.get $old) (call $strlen (local.get $old))
                       (i32.const 3) (local.get $new) (call $strlen (local.get $new)))))

  (func (export "_start")
    (local $argc i32) (local $i i32) (local $op i32) (local $c i32)
    (drop (call $args_sizes_get (i32.const 16) (i32.const 20)))
    (local.set $argc (i32.load (i32.const 16)))
    (drop (call $args_get (i32.const 1024) (i32.const 4096)))
    (if (i32.eqz (call $path_open (i32.const 3) (i32.const 0) (i32.const 64) (i32.const 10)
                                  (i32.const 9) (i64.const 64) (i64.const 0) (i32.const 0) (i32.const 24)))
      (then (global.set $out (i32.load (i32.const 24)))))
    (local.set $i (i32.const 1))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $argc)))
        (local.set $op (call $arg (local.get $i)))
        (local.set $c (i32.load8_u (local.get $op)))
        (if (i32.eq (local.get $c) (i32.const 114))  ;; 'r'
          (then
            (br_if $done (i32.ge_u (i32.add (local.get $i) (i32.const 1)) (local.get $argc)))
            (call $read (call $arg (i32.add (local.get $i) (i32.const 1))))
            (local.set $i (i32.add (local.get $i) (i32.const 2)))
            (br $next)))
        (if (i32.eq (local.get $c) (i32.const 119))  ;; 'w'
          (then
            (br_if $done (i32.ge_u (i32.add (local.get $i) (i32.const 1)) (local.get $argc)))
            (call $write (call $arg (i32.add (local.get $i) (i32.const 1))))
            (local.set $i (i32.add (local.get $i) (i32.const 2)))
            (br $next)))
        (br_if $done (i32.ge_u (i32.add (local.get $i) (i32.const 2)) (local.get $argc)))
        (if (i32.eq (local.get $c) (i32.const 115))  ;; 's'
          (then (call $symlink (call $arg (i32.add (local.get $i) (i32.const 1)))
                               (call $arg (i32.add (local.get $i) (i32.const 2))))))
        (if (i32.eq (local.get $c) (i32.const 108))  ;; 'l'
          (then (call $link (call $arg (i32.add (local.get $i) (i32.const 1)))
                            (call $arg (i32.add (local.get $i) (i32.const 2))))))
        (local.set $i (i32.add (local.get $i) (i32.const 3)))
        (br $next)))))
