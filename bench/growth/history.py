"""The histories the growth benchmarks load: shaped like a school year's, Markdown and maths chat text with about half
the bytes Base64 images, from a fixed seed."""
import base64
import random


SUBJECTS = ['derivatives', 'the French Revolution', 'photosynthesis', 'quadratic equations', 'Newton\'s laws',
            'the water cycle', 'probability', 'German grammar', 'cell division', 'vectors', 'Shakespeare\'s sonnets',
            'integration by parts', 'acids and bases', 'the Roman Empire', 'electric circuits']
QUESTIONS = [
    'Can you explain {s} step by step? I have a test on {d}.',
    'Why is $\\frac{{d}}{{dx}} x^{n} = {n}x^{m}$? We covered {s} today.',
    'Check my homework on {s}: I got $x = {n}$ and $y = -{m}$.',
    'What is the difference between these two ideas in {s}?',
]
ANSWERS = [
    '## {S}\n\nLet us go through it **slowly**.\n\n1. Start from the definition.\n2. Apply it to $f(x) = x^{n}$.\n'
    '3. Simplify: $f\'(x) = {n}x^{m}$.\n\n> Tip: write each step on its own line.\n\n',
    'Good question! In {s}, the key formula is\n\n$$\\int_0^{n} x^2\\,dx = \\frac{{{n}^3}}{{3}}$$\n\n'
    'which you can check by differentiating the result. Here is a table:\n\n| step | value |\n|---|---|\n'
    '| 1 | {n} |\n| 2 | {m} |\n\n',
    'Your answer $x = {n}$ is *right*, but $y$ should be ${m}$. Here is why:\n\n- the sign changes when you move '
    'a term across\n- so $-{m}$ becomes ${m}$\n\n```python\nprint({n} * {m})\n```\n\n',
]


def conversation_text(rng, n):
    subject = rng.choice(SUBJECTS)
    fields = {'s': subject, 'S': subject.capitalize(), 'n': rng.randint(2, 9), 'm': rng.randint(1, 8),
              'd': rng.choice(['Monday', 'Friday', 'next week'])}
    return subject, fields


def make_history(target_bytes, short=0):
    """A document of the page's shape. `short` conversations of two to four brief messages, or conversations of six to
    sixteen messages until the text is about `target_bytes`, an image on the first question of half of them holding
    about as many bytes as the text."""
    rng = random.Random(20260901)
    conversations, size, n = [], 0, 0
    started = 1725148800000
    while (short and n < short) or (not short and size < target_bytes):
        subject, fields = conversation_text(rng, n)
        messages, text_bytes = [], 0
        count = rng.randint(2, 4) if short else rng.randint(6, 16)
        for m in range(count):
            user = m % 2 == 0
            if user:
                text = rng.choice(QUESTIONS).format(**fields)
            else:
                text = ''.join(rng.choice(ANSWERS).format(**fields) for _ in range(1 if short else rng.randint(2, 6)))
            text_bytes += len(text.encode())
            messages.append({'id': f'm-{n:05d}-{m:02d}', 'role': 'user' if user else 'assistant', 'text': text,
                             'status': 'complete', 'attachments': []})
        size += text_bytes
        if not short and n % 2 == 0:
            data = base64.b64encode(rng.randbytes(text_bytes * 3 // 2)).decode()
            messages[0]['attachments'].append({'id': f'a-{n:05d}', 'name': 'worksheet.png', 'mime': 'image/png',
                                               'data': data})
            size += len(data)
        conversations.append({'id': f'c-{n:05d}', 'title': f'{subject.capitalize()} ({n + 1})',
                              'updated': started + n * 3_600_000, 'draft': '', 'attachments': [],
                              'messages': messages})
        n += 1
    # A fresh conversation open, as after a restart.
    conversations.append({'id': 'c-open', 'title': 'New chat', 'updated': started + n * 3_600_000, 'draft': '',
                          'attachments': [], 'messages': []})
    return {'version': 1, 'current': 'c-open', 'conversations': conversations, 'settings': {}}
