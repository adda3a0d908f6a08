#!/usr/bin/perl
# Every relative link of the given Markdown files leads somewhere: the file
# or folder it names exists, and an #anchor names a heading of the page it
# points to, by GitHub's rule (the heading's text in lower case, spaces made
# hyphens, punctuation but hyphens and underscores dropped; a repeated
# heading gets -1, -2, ...). Links to other sites are not followed. Code
# blocks and code spans hold no links. Prints each link that leads nowhere
# as FILE:LINE: [text](target): why, and exits 1 if there is one.
# Usage: links.pl FILE.md...
use strict;
use warnings;
use utf8;
use open qw(:std :encoding(UTF-8));
use File::Basename qw(dirname);
use File::Spec;

my %anchors;  # file -> { anchor -> 1 }

# The lines of a page outside fenced code blocks, as [number, text].
sub prose_lines {
    my ($file) = @_;
    open(my $in, '<', $file) or return;
    my (@lines, $fence);
    while (my $line = <$in>) {
        chomp $line;
        if ($line =~ /^\s*(```+|~~~+)/) {
            my $mark = substr($1, 0, 3);
            if (!defined $fence) { $fence = $mark; next }
            if ($mark eq $fence) { undef $fence; next }
        }
        push @lines, [$., $line] unless defined $fence;
    }
    return @lines;
}

sub anchors_of {
    my ($file) = @_;
    return $anchors{$file} if $anchors{$file};
    my (%seen, %set);
    for (prose_lines($file)) {
        my $text = $_->[1];
        next unless $text =~ /^#{1,6}\s+(.*?)\s*#*\s*$/;
        my $slug = lc $1;
        $slug =~ s/\[([^\]]*)\]\([^)]*\)/$1/g;  # a link shows its text
        $slug =~ s/[^\p{L}\p{N}\p{M} _-]//g;
        $slug =~ s/ /-/g;
        my $n = $seen{$slug}++;
        $set{$n ? "$slug-$n" : $slug} = 1;
    }
    return $anchors{$file} = \%set;
}

my $broken = 0;
for my $file (@ARGV) {
    for (prose_lines($file)) {
        my ($number, $text) = @$_;
        $text =~ s/(`+).*?\1//g;  # code spans
        while ($text =~ /!?\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)/g) {
            my ($label, $target) = ($1, $2);
            next if $target =~ /^[a-z][a-z0-9+.-]*:/i;  # another site, mail
            my ($path, $anchor) = $target =~ /^([^#]*)(?:#(.*))?$/;
            my $to = $path eq '' ? $file : File::Spec->catfile(dirname($file), $path);
            my $why;
            if (!-e $to) {
                $why = "no such file or folder";
            } elsif (defined $anchor) {
                if ($to !~ /\.md$/) {
                    $why = "an anchor into a file that is not a Markdown page";
                } elsif (!anchors_of($to)->{$anchor}) {
                    $why = "no heading of $to has the anchor #$anchor";
                }
            }
            next unless $why;
            print "$file:$number: [$label]($target): $why\n";
            $broken = 1;
        }
    }
}
exit $broken;
