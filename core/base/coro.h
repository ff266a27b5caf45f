#pragma once
// The house rule for co_await in this tree, which GCC 12 needs.
//
// GCC 12 miscompiles two shapes of co_await expression:
//   - a co_await in the condition of an if, switch or loop, in a coroutine that declares
//     no variable of its own: the coroutine reads its parameters from a stack frame that
//     is gone, or runs into a trap;
//   - a lambda, or a braced aggregate with members that need destroying (a string, a
//     std::function), made as an argument inside a co_await expression: GCC destroys its
//     members twice.
// Neither happens when the coroutine is called in a statement of its own and its named
// result awaited. So wherever a condition awaits a coroutine, or an argument is a lambda
// or such an aggregate, the call goes first and the co_await takes the name:
//
//     auto sleeping = sleepCtx(ctx, pause);
//     if (!co_await std::move(sleeping)) co_return;
//
//     auto decoding = decodePost(exchange, limit, message, [&](const boost::json::object& o) { ... });
//     if (!co_await std::move(decoding)) co_return;
//
// A bounded operation keeps the form: `co_await untilDone(ctx, std::move(op))`. An
// if-statement's initialiser is a declaration, not a condition, so
// `if (auto r = co_await f(); !r)` is fine. Elsewhere a call may stand inside the
// co_await (`co_await exchange.replyText(code, text)`); the named form is never wrong.
