"""A small SVG bar chart of crashes per day; all its text is numbers and dates."""
import datetime


def day_text(day):
    return datetime.datetime.fromtimestamp(day * 86400, datetime.timezone.utc).strftime("%Y-%m-%d")


def trend_svg(per_day, last_day, days=30, width=150, height=28):
    """per_day: {day number: count}; the chart ends at last_day."""
    first = last_day - days + 1
    counts = [per_day.get(d, 0) for d in range(first, last_day + 1)]
    top = max(counts) or 1
    bar = width / days
    out = ['<svg class="trend" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" role="img"><title>crashes per day, %s to %s</title>'
           % (width, height, width, height, day_text(first), day_text(last_day)),
           '<rect width="%d" height="%d" fill="#f4f6fa"/>' % (width, height)]
    for i, n in enumerate(counts):
        if n:
            h = max(1.5, (height - 2) * n / top)
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="#4a6fb5">'
                       '<title>%s: %d</title></rect>' % (i * bar + 0.5, height - h, max(bar - 1, 1), h,
                                                          day_text(first + i), n))
    out.append("</svg>")
    return "".join(out)
