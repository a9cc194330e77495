/*
 * page.pml - one page's life, from the miss that makes it to its release.
 *
 * Threads: the fetch thread (a worker that may be reused for another page once it
 * has let go of this one), the client that made the page, and a client that may
 * find it with a lookup. Locks: the cache lock and the page's response mutex
 * with its condition variable. Names follow proxy/cache.h and proxy/server.h.
 *
 * The origin is free in every step: the send may succeed, fail or stall until the
 * socket is shut down; each receive may bring a stretch, the close, a reset, or
 * nothing for ever. A stretch may be one that cannot be stored, may show the
 * status code (200 or another), and may complete a declared length. Each client
 * may hang up while it waits (the relay's brief wait and hang-up check).
 *
 * Checked (assertions and end states; see run-model for the variants):
 *  - a page is released exactly once, with no client attached, not linked, and
 *    no fetch thread on it, and no thread touches it afterwards (every touch of
 *    a page's field or mutex asserts that it is not released);
 *  - a stop request never reaches a thread that has moved on to another page;
 *  - no thread waits for ever: a waiter blocked for good counts as a valid end
 *    only when what it waits for can no longer come (the origin holds on and no
 *    byte or final state is unseen); anything else is an invalid end state, so a
 *    lost wake-up or a deadlock is reported;
 *  - a page that no lookup can reach is released once its clients are done;
 *  - a page is linked only while lookups can find it (never dropped and linked,
 *    except a failed one, which lookups pass over, on its way to removePage).
 *
 * Variants, each one line, each must be reported as a violation:
 *  NO_RETIRE         a worker that got a stop request too late is reused anyway;
 *  INSERT_IGNORES_DROPPED  insertPage links a page its last client has dropped;
 *  NO_FINAL_BROADCAST      the fetch thread stores its final state without the
 *                          broadcast;
 *  DROP_LATER        the last client drops the page in a second hold of the cache
 *                    lock, after the one in which it detached.
 */

#define NCLIENTS 2
#define MAXSTRETCHES 2

/* states (cache.h) */
#define STATE_NONE 0
#define STATE_ACTIVE 1
#define STATE_DONE 2
#define STATE_SENT 3
#define STATE_FAILED 4

/* result_code, abstracted: none yet, 200, anything else */
#define CODE_NONE 0
#define CODE_200 1
#define CODE_OTHER 2

/* the locks: 0 when free, else the holder's _pid + 1 */
byte cache_mx;
byte response_mx;

/* the page */
byte count_clients = 1;       /* the client that made it */
byte result_code = CODE_NONE;
byte state_request = STATE_ACTIVE;
byte state_response = STATE_NONE;
byte used;                    /* stretches stored */
bool listed;
bool dropped;
bool fetch_running = true;    /* set before the fetch thread is created */
bool stop_requested;
bool sending = true;          /* sending_sock is set while the request goes out */
bool shut;                    /* a stop shut the origin socket down */
byte waiters;                 /* threads waiting on the condition variable */
bool released;

/* the fetch thread's pending cancellation request */
bool cancel_pending;
bool stalled;                 /* the origin holds on for good: nothing more will come */

/* the condition variable: waiting[i] is cleared by a broadcast */
bool waiting[NCLIENTS];

byte clients_done;
byte stuck_clients;           /* clients that wait, rightly, for ever */

inline touch() { assert(!released) }

inline lock(m) { atomic { m == 0 -> m = _pid + 1 } }
inline unlock(m) { assert(m == _pid + 1); m = 0 }
inline lock_page() { touch(); lock(response_mx) }
inline unlock_page() { touch(); unlock(response_mx) }

inline broadcast() {
  assert(response_mx == _pid + 1);
  waiting[0] = false; waiting[1] = false
}

/* ---------------------------------------------------------------- the fetch */

/* complete_response: the response is whole; its readers are told at once */
inline complete_response() {
  lock_page();
  state_response = STATE_DONE;
#ifndef NO_FINAL_BROADCAST
  broadcast();
#endif
  unlock_page()
}

/* the status code's pass: note_code, then insertPage with no response mutex */
inline note_code() {
  lock_page();
  if
  :: result_code = CODE_200
  :: result_code = CODE_OTHER
  fi;
  if :: waiters > 0 -> broadcast() :: else -> skip fi;
  unlock_page();
  if
  :: result_code == CODE_200 ->
     lock(cache_mx);
     touch();
#ifdef INSERT_IGNORES_DROPPED
     listed = true;
#else
     if :: !dropped -> listed = true :: else -> skip fi;
#endif
     unlock(cache_mx)
  :: else -> skip
  fi
}

/* announce: readers are woken for what came, unless nobody waits */
inline announce() {
  lock_page();
  if :: waiters > 0 -> broadcast() :: else -> skip fi;
  unlock_page()
}

#define END_SEND_FAILED 2
#define END_CLOSED 3
#define END_FAILED 4
#define END_COMPLETE 5

active proctype fetch() {
  byte ending;
  byte drained;        /* stretches read past the response's end and dropped */
  bool complete;       /* the declared length is stored */
  bool unannounced;    /* stretches stored since the readers were last woken */
  bool retiring;

  /* the send: cancellation is disabled; a stop shuts the socket down instead */
  if
  :: !shut                            /* handed over */
  :: ending = 1                       /* refused, or shut down by a stop */
  :: atomic { !shut -> stalled = true };
end_send:
     shut -> stalled = false; ending = 1   /* the origin never reads it */
  fi;
  lock_page();
  sending = false;
  unlock_page();
  if
  :: ending == 1 -> ending = END_SEND_FAILED; goto finish
  :: else -> skip
  fi;
  state_request = STATE_SENT;
  state_response = STATE_ACTIVE;

  /* receive passes */
  do
  :: true ->
     /* the explicit check that opens each pass: one of the two cancellation points */
     if :: cancel_pending -> goto cancelled :: else -> skip fi;
     if
     :: !complete && used < MAXSTRETCHES ->   /* a stretch */
        if
        :: goto storage_failed                /* it cannot be stored */
        :: lock_page(); used++; unlock_page();
           unannounced = true;
           if
           :: result_code == CODE_NONE -> if :: note_code(); unannounced = false :: skip fi
           :: else -> skip
           fi;
           if
           :: result_code != CODE_NONE -> complete_response(); complete = true
           :: skip                            /* no declared length, or not reached */
           fi;
           if
           :: !complete && unannounced -> announce(); unannounced = false  /* every 16 KiB */
           :: skip
           fi
        fi
     :: complete && drained < MAXSTRETCHES -> drained++   /* past the end: dropped */
     :: goto closed                                      /* the origin closes */
     :: goto reset                                       /* a reset */
     :: true ->
        /* the socket is empty: readers are woken for what they have not been told
           of, then the thread blocks in the receive, the other cancellation point;
           here the origin sends nothing more for ever */
        if :: unannounced -> announce(); unannounced = false :: else -> skip fi;
        stalled = true;
end_recv:
        cancel_pending -> stalled = false; goto cancelled
     fi
  od;

closed:
  if
  :: complete -> ending = END_COMPLETE
  :: else -> complete_response(); ending = END_CLOSED   /* the origin's close ends it */
  fi;
  goto finish;
reset:
  if :: complete -> ending = END_COMPLETE :: else -> ending = END_FAILED fi;
  goto finish;
storage_failed:
  ending = END_FAILED;

finish:
  /* finish_page: the thread's last touch of the page */
  lock_page();
  if
  :: ending == END_SEND_FAILED -> state_response = STATE_DONE; state_request = STATE_SENT
  :: ending == END_FAILED -> state_response = STATE_FAILED
  :: else -> skip
  fi;
  fetch_running = false;
#ifndef NO_RETIRE
  if :: stop_requested -> retiring = true :: else -> skip fi;
#endif
#ifndef NO_FINAL_BROADCAST
  broadcast();
#endif
  unlock_page();
  /* the worker may now run a fetch of another page, whose first pass's check
     would act on a stop request still pending */
  if
  :: !retiring -> assert(!cancel_pending)
  :: else -> skip
  fi;
  goto gone;

cancelled:
  /* cancel_handler: the Server is released, then the page is let go of; a
     cancelled thread ends */
  cancel_pending = false;
  lock_page();
  fetch_running = false;
  broadcast();
  unlock_page();
gone:
  skip
}

/* --------------------------------------------------------------- the clients */

/* stop_fetch: with no lock held, by the thread about to release the page */
inline stop_fetch() {
  lock_page();
  if
  :: fetch_running ->
     stop_requested = true;
     cancel_pending = true;
     if :: sending -> shut = true :: else -> skip fi;
     waiters++;
     do
     :: fetch_running ->
        atomic { waiting[me] = true; unlock(response_mx) };
        !waiting[me];
        lock_page()
     :: else -> break
     od;
     waiters--
  :: else -> skip
  fi;
  unlock_page()
}

/* removePage, for a page its last client has dropped or that is to go */
inline remove_page() {
  lock(cache_mx);
  touch();
  assert(count_clients == 0 && !fetch_running);
  if :: listed -> listed = false :: else -> skip fi;
  released = true;
  unlock(cache_mx)
}

/* the relay: until the response is final, the client hangs up, or (rightly)
   never, when the origin holds on with nothing unseen */
inline relay() {
  do
  :: true ->
     lock_page();
     do
     :: from == used && state_response != STATE_DONE && state_response != STATE_FAILED ->
        waiters++;
        atomic { waiting[me] = true; unlock(response_mx) };
        if
        :: !waiting[me]
        :: may_hang_up -> waiting[me] = false; hung_up = true   /* the brief wait's end */
        :: atomic { stalled && from == used && state_response != STATE_DONE &&
                    state_response != STATE_FAILED && !may_hang_up -> stuck_clients++ };
end_wait:  false
        fi;
        lock_page();
        waiters--;
        if :: hung_up && from == used -> unlock_page(); goto left :: else -> skip fi
     :: else -> break
     od;
     if
     :: state_response == STATE_DONE -> from = used; unlock_page(); goto left
     :: else -> from = used; unlock_page();
        if :: state_response == STATE_FAILED -> goto left :: else -> skip fi
     fi
  od;
left:
  skip
}

/* leave_page: detach_client, then stop the fetch and release if told to */
inline leave_page() {
  lock(cache_mx);
  touch();
  count_clients--;
  release = false;
  if
  :: count_clients == 0 ->
     keep = listed && state_response == STATE_DONE;
     if
     :: keep -> lock_page(); keep = result_code == CODE_200; unlock_page()
     :: else -> skip
     fi;
     if
     :: !keep ->
#ifdef DROP_LATER
        unlock(cache_mx);
        lock(cache_mx);
        touch();
#endif
        dropped = true;
        if :: listed && state_response != STATE_FAILED -> listed = false :: else -> skip fi;
        release = true
     :: else -> skip
     fi
  :: else -> skip
  fi;
  unlock(cache_mx);
  if
  :: release -> stop_fetch(); remove_page()
  :: else -> skip
  fi
}

proctype client(byte me; bool attached) {
  byte from;
  bool may_hang_up, hung_up, keep, release;
  if :: may_hang_up = true :: may_hang_up = false fi;
  if
  :: attached -> skip
  :: else ->
     /* getItemByRequest: the newest listed copy that has not failed */
     lock(cache_mx);
     if
     :: listed && state_response != STATE_FAILED ->
        touch(); assert(!dropped); count_clients++; attached = true
     :: else -> skip
     fi;
     unlock(cache_mx)
  fi;
  if
  :: attached -> relay(); leave_page()
  :: else -> skip
  fi;
  clients_done++
}

init {
  atomic {
    run client(0, true);
    run client(1, false)
  }
}

/* a page linked while lookups may not find it, whenever the cache lock is free */
active proctype linked_only_while_findable() {
end_watch:
  atomic { cache_mx == 0 && listed && dropped && state_response != STATE_FAILED -> assert(false) }
}

/* once the clients are done, a page no lookup can reach has been released, unless
   a client rightly waits for ever */
active proctype unreachable_pages_are_released() {
end_watch:
  atomic { clients_done == NCLIENTS -> assert(listed || released || stuck_clients > 0) }
}
