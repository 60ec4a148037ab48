#!/usr/bin/perl
# Refuses the coroutine shapes that src/tolm-yro/include/tolm_yro/stack/COROUTINES.md
# forbids, in the given files and folders (.cpp and .h below a folder):
#   spawned-lambda  a lambda called in place among co_spawn's arguments: the
#                   lambda is a temporary of that statement and its captures
#                   die with it, before the coroutine first runs;
#   thread-local    a thread_local declared in a coroutine;
#   thread-id       std::this_thread::get_id() or pthread_self() in a coroutine
#                   (Clang keeps the answer from before a co_await).
# Prints one line a finding, "<file>:<line>: <rule>: <what>", and exits 1 when
# there is one. It reads text, not C++: comments and literals are blanked
# first, and a block is a function body when it opens at namespace or class
# level, or after a lambda's introducer.
use strict;
use warnings;
use File::Find;

my @files;
for my $arg (@ARGV) {
  if (-d $arg) {
    find({ no_chdir => 1, wanted => sub { push @files, $_ if -f $_ && /\.(cpp|h)$/ } }, $arg);
  } else {
    push @files, $arg;
  }
}
@files = sort @files;

my $found = 0;
for my $file (@files) {
  open(my $fh, '<', $file) or die "$file: $!\n";
  local $/;
  my $text = <$fh>;
  close $fh;
  check($file, blank($text));
}
exit($found ? 1 : 0);

# Comments, string and character literals become spaces (newlines kept), so
# that offsets and line numbers stay those of the file.
sub blank {
  my ($t) = @_;
  $t =~ s{
      (//[^\n]*)
    | (/\*.*?\*/)
    | (R"([^(\s]*)\(.*?\)\4")
    | ("(?:\\.|[^"\\\n])*")
    | ('(?:\\.|[^'\\\n])*')
  }{ my $m = $&; $m =~ s/[^\n]/ /g; $m }gsex;
  # Preprocessor lines say nothing about blocks.
  $t =~ s{^([ \t]*#[^\n]*(?:\\\n[^\n]*)*)}{ my $m = $1; $m =~ s/[^\n]/ /g; $m }gme;
  return $t;
}

sub line_of {
  my ($t, $pos) = @_;
  return 1 + (substr($t, 0, $pos) =~ tr/\n//);
}

sub check {
  my ($file, $t) = @_;
  # Blocks: [open, close, kind], kind: ns, class, func (a function or lambda
  # body) or code.
  my @blocks;
  my @stack;
  while ($t =~ /([{}])/g) {
    my $pos = pos($t) - 1;
    if ($1 eq '{') {
      my $before = substr($t, $pos > 300 ? $pos - 300 : 0, $pos > 300 ? 300 : $pos);
      my $outer = @stack ? $blocks[$stack[-1]][2] : 'ns';
      my $kind;
      if ($before =~ /\bnamespace(?:\s+[\w:]+)?\s*$/ || $before =~ /\bextern\s+$/) {
        $kind = 'ns';
      } elsif ($before =~ /\b(?:class|struct|union|enum)\b[^;{}()]*$/) {
        $kind = 'class';
      } elsif ($outer eq 'ns' || $outer eq 'class') {
        $kind = 'func';
      } elsif ($before =~ /\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:noexcept\s*)?(?:->[^{};]*)?$/) {
        $kind = 'func';
      } else {
        $kind = 'code';
      }
      push @blocks, [$pos, undef, $kind];
      push @stack, $#blocks;
    } elsif (@stack) {
      $blocks[pop @stack][1] = $pos;
    }
  }
  for my $b (@blocks) { $b->[1] //= length($t) - 1; }
  my @funcs = grep { $_->[2] eq 'func' } @blocks;

  # The innermost function body around a position, and whether that body
  # (its nested function bodies left out) suspends.
  my %suspends;
  my $innermost = sub {
    my ($pos) = @_;
    my $best;
    for my $f (@funcs) {
      next unless $f->[0] < $pos && $pos < $f->[1];
      $best = $f if !$best || $f->[0] > $best->[0];
    }
    return $best;
  };
  my $is_coroutine = sub {
    my ($f) = @_;
    return 0 unless $f;
    my $key = $f->[0];
    return $suspends{$key} if exists $suspends{$key};
    my $body = substr($t, $f->[0], $f->[1] - $f->[0] + 1);
    for my $n (@funcs) {
      next if $n == $f || $n->[0] <= $f->[0] || $n->[1] >= $f->[1];
      substr($body, $n->[0] - $f->[0], $n->[1] - $n->[0] + 1) = ' ' x ($n->[1] - $n->[0] + 1);
    }
    return $suspends{$key} = ($body =~ /\bco_(?:await|return|yield)\b/ ? 1 : 0);
  };
  my @findings;
  my $report = sub {
    my ($pos, $rule, $what) = @_;
    push @findings, [line_of($t, $pos), "$rule: $what"];
    $found = 1;
  };

  while ($t =~ /\bthread_local\b/g) {
    my $pos = pos($t) - length('thread_local');
    $report->($pos, 'thread-local', 'a thread_local declared in a coroutine')
      if $is_coroutine->($innermost->($pos));
  }
  while ($t =~ /\bthis_thread\s*::\s*get_id\b|\bpthread_self\b/g) {
    my $pos = pos($t) - length($&);
    $report->($pos, 'thread-id', "$& in a coroutine") if $is_coroutine->($innermost->($pos));
  }
  while ($t =~ /\bco_spawn\s*\(/g) {
    my $open = pos($t) - 1;
    my ($depth, $i) = (0, $open);
    for (; $i < length($t); ++$i) {
      my $c = substr($t, $i, 1);
      ++$depth if $c eq '(';
      if ($c eq ')') { --$depth; last if $depth == 0; }
    }
    for my $f (@funcs) {
      next unless $f->[0] > $open && $f->[1] < $i;
      my $after = substr($t, $f->[1] + 1, 40);
      $report->($f->[1], 'spawned-lambda', 'a lambda called in place among the arguments of co_spawn')
        if $after =~ /^\s*\(/;
    }
  }
  printf "%s:%d: %s\n", $file, $_->[0], $_->[1] for sort { $a->[0] <=> $b->[0] } @findings;
}
